#pragma once
// Hands every statement's name, time and outcome, from every handle
// (primary and replicas), to one observer: the metrics, set up at start.

#include <string_view>

namespace nd::database {

// Called on the thread that ran the statement, right after it ended; must
// not block.
using StatementObserver = void (*)(std::string_view name, double seconds, bool succeeded);

// Replaces the observer (null for none). Safe to call at any time.
void set_statement_observer(StatementObserver observer);

void observe_statement(std::string_view name, double seconds, bool succeeded);

}  // namespace nd::database
