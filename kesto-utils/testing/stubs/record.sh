# Shared part of the stub commands: sourced, never run on its own.
# Appends the command line "<name> <arg> <arg>..." to the file named by
# KORVAN_STUB_LOG (when set) and provides stub_exit, which ends the stub with the
# status named by KORVAN_STUB_<NAME>_STATUS (default 0).

stub_name=$(basename "$0")

stub_record() {
    if [ -n "${KORVAN_STUB_LOG:-}" ]; then
        {
            printf '%s' "$stub_name"
            for stub_arg in "$@"; do
                printf ' %s' "$stub_arg"
            done
            printf '\n'
        } >>"$KORVAN_STUB_LOG"
    fi
}

stub_exit() {
    stub_var="KORVAN_STUB_$(printf '%s' "$stub_name" | tr 'a-z-' 'A-Z_')_STATUS"
    eval "stub_status=\${$stub_var:-0}"
    exit "$stub_status"
}
