# Sourced: the build folder of a flavour (plain, asan, tsan) in $dir, and
# the sanitizer options its programs run with.
flavour_dir() {
  case "$1" in
    plain) dir=build ;;
    asan)  dir=build-asan
           export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
           export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
    tsan)  dir=build-tsan
           export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ;;
    *) echo "unknown flavour $1" >&2; exit 2 ;;
  esac
}
