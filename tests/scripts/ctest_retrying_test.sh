#!/bin/bash
# ctest-retrying against small suites of real CTest tests: which tests get a
# second run, what the run prints about them, and whether it fails.
#
# Usage: ctest_retrying_test.sh <ctest-retrying> <fixture project>
set -uo pipefail
script="${1:?usage: $0 <ctest-retrying> <fixture project>}"
fixture="${2:?usage: $0 <ctest-retrying> <fixture project>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
# check NAME SUITE EXPECTED-STATUS PRINTED... : runs the suite, expects its
# exit status (0 or "fails") and each PRINTED text in its output; a PRINTED
# text starting with "!" must not be there.
check() {
  local name="$1" suite="$2" expected="$3"
  shift 3
  local build="$work/$name"
  if ! cmake -S "$fixture" -B "$build" -DCASE="$suite" >"$work/$name.configure" 2>&1; then
    echo "FAIL $name: the fixture did not configure"; cat "$work/$name.configure"
    failures=$((failures + 1)); return
  fi
  local status=0
  JOBS=2 bash "$script" "$build" >"$work/$name.out" 2>&1 || status=$?
  local problems=""
  if [[ "$expected" == 0 && $status -ne 0 ]]; then problems+=" exited $status, expected success;"; fi
  if [[ "$expected" == fails && $status -eq 0 ]]; then problems+=" succeeded, expected a failure;"; fi
  for text in "$@"; do
    if [[ "$text" == !* ]]; then
      grep -qF -- "${text#!}" "$work/$name.out" && problems+=" printed \"${text#!}\";"
    else
      grep -qF -- "$text" "$work/$name.out" || problems+=" did not print \"$text\";"
    fi
  done
  if [[ -n "$problems" ]]; then
    echo "FAIL $name:$problems"
    sed 's/^/    | /' "$work/$name.out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

second='these tests passed only on their second run:'
check all_pass "unit_a:steady:unit window_a:steady:e2e,window,retry" 0 \
  "!running once more" "!$second"
check flaky_window_passes_and_is_listed "unit_a:steady:unit window_a:flaky:e2e,window,retry" 0 \
  "running once more: window_a" "$second" "  window_a"
check flaky_unit_fails_without_a_second_run "unit_a:flaky:unit window_a:steady:e2e,window,retry" fails \
  "only window, browser and real-agent tests run twice" "  unit_a" "!running once more" "!$second"
check flaky_integration_fails_beside_a_flaky_window \
  "flow_a:flaky:integration window_a:flaky:e2e,window,retry" fails \
  "running once more: window_a" "$second" "  window_a" "  flow_a"
check broken_agent_test_fails_on_both_runs "agent_a:broken:e2e,real_agent,retry agent_b:flaky:e2e,real_agent,retry" fails \
  "running once more: agent_a agent_b" "$second" "  agent_b" "!  agent_a"
check unit_test_labelled_retry_is_refused_before_any_run "unit_a:steady:unit,retry" fails \
  'these unit or integration tests carry the label "retry":' "  unit_a" "!tests passed"

total=6
echo "$((total - failures)) passed, $failures failed"
((failures == 0))
