// Run-time options of ThreadSanitizer, linked into every program of the
// ThreadSanitizer build. The runtime asks for them before main.

extern "C" const char* __tsan_default_options() {
  // second_deadlock_stack: a lock-order report shows where both locks were taken.
  return "suppressions=" TV_TSAN_SUPPRESSIONS_FILE " second_deadlock_stack=1";
}
