"""Checks replies against the API description, api/openapi.json.

ServerProcess.request calls check_reply for every reply, so each end-to-end
test also proves that what it received is described: the status is listed
for the route, the media type is one the document names, and the body
matches that media type's schema (JSON Schema draft 2020-12, references
resolved within the document). Requests that match no described route
(trailing-slash redirects, 404s, preflights) are not checked.
"""

import functools
import gzip
import json
import pathlib
import urllib.parse

import jsonschema
import pytest

DOCUMENT_PATH = pathlib.Path(__file__).resolve().parents[2] / "api" / "openapi.json"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


@functools.cache
def document():
    return json.loads(DOCUMENT_PATH.read_text(encoding="utf-8"))


def _escape(key):
    return key.replace("~", "~0").replace("/", "~1")


def _pointer(*keys):
    return "#/" + "/".join(_escape(k) for k in keys)


def _segments_match(template, path):
    t_parts, p_parts = template.split("/"), path.split("/")
    if len(t_parts) != len(p_parts):
        return None
    fixed = 0
    for t, p in zip(t_parts, p_parts):
        if t.startswith("{") and t.endswith("}"):
            continue
        if t != urllib.parse.unquote(p):
            return None
        fixed += 1
    return fixed


def find_operation(method, path):
    """(template, operation) of the described route for the request, the
    one with most fixed segments as the router prefers; None if none."""
    key = method.lower()
    best = None
    for template, item in document()["paths"].items():
        if key not in item:
            continue
        fixed = _segments_match(template, path)
        if fixed is not None and (best is None or fixed > best[0]):
            best = (fixed, template, item[key])
    return None if best is None else best[1:]


@functools.cache
def _validator(pointer):
    # The document itself is the root schema, so "#/components/..." resolves
    # within it; the added "$ref" selects the schema to apply.
    schema = dict(document())
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema"
    schema["$ref"] = urllib.parse.quote(pointer, safe="#/~")
    jsonschema.Draft202012Validator.check_schema({"$ref": schema["$ref"]})
    return jsonschema.Draft202012Validator(schema)


def _at(pointer):
    node = document()
    for key in pointer[2:].split("/"):
        node = node[key.replace("~1", "/").replace("~0", "~")]
    return node


def check_reply(method, target, reply):
    """Fails the running test when the reply disagrees with the document."""
    path = urllib.parse.urlsplit(target).path
    found = find_operation(method, path)
    if found is None:
        return
    template, operation = found
    route = f"{method} {template}"
    status = str(reply.status)
    responses = operation["responses"]
    listed = next((s for s in (status, status[0] + "XX", "default") if s in responses), None)
    if listed is None:
        pytest.fail(f"{route} answered {status}, which api/openapi.json does not list "
                    f"(listed: {', '.join(responses)}); body: {reply.body[:300]!r}")
    base = _pointer("paths", template, method.lower(), "responses", listed)
    if "$ref" in responses[listed]:
        base = responses[listed]["$ref"]
    content = _at(base).get("content")

    if not reply.body:
        # The failure guard's 500 has no body on any route.
        if content and status != "500":
            pytest.fail(f"{route} answered {status} without a body; api/openapi.json describes one")
        return
    if not content:
        pytest.fail(f"{route} answered {status} with a body; api/openapi.json describes none: {reply.body[:300]!r}")
    media = (reply.header("Content-Type") or "").split(";")[0].strip().lower()
    if media not in content:
        pytest.fail(f"{route} answered {status} as {media!r}; api/openapi.json lists {', '.join(content)}")
    if "schema" not in content[media]:
        return
    body = gzip.decompress(reply.body) if reply.header("Content-Encoding") == "gzip" else reply.body
    try:
        instance = json.loads(body) if media == "application/json" else body.decode("utf-8")
    except ValueError as err:
        pytest.fail(f"{route} answered {status} with a body that is not {media}: {err}")
    validator = _validator(base + "/content/" + _escape(media) + "/schema")
    error = jsonschema.exceptions.best_match(validator.iter_errors(instance))
    if error is not None:
        while error.context:  # within anyOf: the complaint of the alternative that got furthest
            error = max(error.context, key=lambda e: len(e.absolute_path))
        where = "/".join(str(p) for p in error.absolute_path) or "(the whole body)"
        pytest.fail(f"{route} answered {status} with a body that does not match api/openapi.json at {where}: "
                    f"{error.message}")
