"""The leader's network black-holed under load: node 3 of the --ha cluster
runs in a network namespace this test makes (a veth pair to the host), and
so leads (it starts first); nftables in that namespace then drops every
packet in and out (its own loopback aside), as a cable pulled or a switch
gone silent would, until a successor took votes for a while; then the
rules go and the node rejoins. The checks are those of the other faults
(test_failover.py)."""

import os
import subprocess

import pytest

from conftest import HaCluster, INSTANCES, ha_env, new_root, run_cluster
from test_failover import check_failover, workload  # noqa: F401  (workload is a fixture)

NODE = 3


def sh(*args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(args)}: {done.stderr}")
    return done.stdout


@pytest.fixture(scope="module")
def netns():
    """A namespace with a veth link to the host: (name, host address, node
    address). Removed afterwards, with the host end of the link."""
    tag = os.getpid() % 100000
    name, host_if, ns_if = f"nd-bh-{tag}", f"ndbh{tag}h", f"ndbh{tag}n"
    net = f"10.231.{tag % 250}"
    host_addr, node_addr = f"{net}.1", f"{net}.2"
    sh("ip", "netns", "add", name)
    try:
        sh("ip", "link", "add", host_if, "type", "veth", "peer", "name", ns_if, "netns", name)
        sh("ip", "addr", "add", f"{host_addr}/30", "dev", host_if)
        sh("ip", "link", "set", host_if, "up")
        sh("ip", "-n", name, "addr", "add", f"{node_addr}/30", "dev", ns_if)
        sh("ip", "-n", name, "link", "set", ns_if, "up")
        sh("ip", "-n", name, "link", "set", "lo", "up")
        yield name, host_addr, node_addr
    finally:
        subprocess.run(["ip", "netns", "exec", name, "nft", "delete", "table", "inet", "blackhole"],
                       capture_output=True)
        subprocess.run(["ip", "link", "delete", host_if], capture_output=True)
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)


class NetnsCluster(HaCluster):
    """Node NODE is reached at the namespace's address, the others at the
    host end of the link."""

    def __init__(self, root, env, log_path):
        super().__init__(root, env, log_path)
        self.netns, self.node_addr = env["CLUSTER_NODE_NETNS"].split()[1:]
        self.host_addr = env["CLUSTER_HA_ADDRESS"]

    def address(self, k):
        return self.node_addr if k == NODE else self.host_addr


@pytest.fixture(scope="module")
def ha_cluster(netns):
    name, host_addr, node_addr = netns
    root, binary = new_root()
    env = ha_env(root, binary, CLUSTER_HA_ADDRESS=host_addr, CLUSTER_NODE_NETNS=f"{NODE} {name} {node_addr}")
    yield from run_cluster(root, env, ["--ha", str(INSTANCES)], NetnsCluster)


def blackhole(cluster, k):
    assert k == NODE, f"node {NODE} (in the namespace) should lead, node {k} does"
    rules = ("table inet blackhole {\n"
             " chain in { type filter hook input priority 0; policy drop; iif lo accept; }\n"
             " chain out { type filter hook output priority 0; policy drop; oif lo accept; }\n"
             "}\n")
    subprocess.run(["ip", "netns", "exec", cluster.netns, "nft", "-f", "-"], input=rules, text=True, check=True,
                   timeout=30)
    return lambda: subprocess.run(["ip", "netns", "exec", cluster.netns, "nft", "delete", "table", "inet",
                                   "blackhole"], check=True, timeout=30)


def test_blackholed_leader_under_load_loses_no_acknowledged_vote(ha_cluster, workload, capsys):  # noqa: F811
    check_failover(ha_cluster, workload, blackhole, capsys)
