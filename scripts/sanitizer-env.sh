# The environment every test and every start of a sanitizer build runs in:
#   . scripts/sanitizer-env.sh   (with ROOT set to the repository's root)
# A caller's own sanitizer options are kept.
# intercept_tls_get_addr=0: the sanitizer's own record of dynamically loaded
# libraries' thread-local blocks can hold a stale address once the directory
# client and the crypto library are loaded at run time, and the leak checker then
# crashes at exit; those blocks stay reachable through the thread's own table.
# fast_unwind_on_malloc=1: every allocation records its stack by frame pointers
# (our code keeps them) instead of the unwind tables, which took a third of the
# window tests' processor time. A leak inside a system library still names that
# library as its allocating frame, so the suppressions below keep matching.
# quarantine_size_mb=32: freed memory waits in a quarantine of 32 MB instead of
# 256 MB before it is handed out again. A window test frees a screen's pixel
# buffers many times a second, so the larger quarantine went round in a second
# or two all the same, while each test process touched 256 MB more of fresh
# pages: half its resident memory, and a fifth of the window tests' processor
# time (976 against 780 CPU-s) went to faulting them in and recycling them. A
# use after free within the last 32 MB freed is still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=1:strict_string_checks=1:intercept_tls_get_addr=0:quarantine_size_mb=32}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export NO_AT_BRIDGE=1
# The real command runner refuses to shut the machine down.
export KORVAN_REFUSE_POWER_COMMANDS=1
