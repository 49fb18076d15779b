# The checks' common words, sourced by the scripts that run in the guest: fail and pass say what a check found and
# count the failures; wait_for LIMIT_S COMMAND... waits until COMMAND succeeds, at most LIMIT_S seconds.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "PASS: $*"; }
wait_for() {
    limit=$(($1 * 50))
    shift
    while ! "$@" 2>/dev/null; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.02
    done
}
