// Built into every program of the sanitizer build: a report stops the program and is kept in
// the build's report folder, where the last test of the run finds it. ASAN_OPTIONS and
// UBSAN_OPTIONS still override single settings (the fuzz runner sends reports to stderr). The two
// runtimes share one log path: the last one set wins, so both name the same file.
extern "C" {
const char* __asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:"
         "log_path=" KELMO_SANITIZER_REPORTS "/report";
}
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" KELMO_SANITIZER_REPORTS "/report";
}
}
