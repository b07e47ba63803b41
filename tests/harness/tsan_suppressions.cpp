// The same list as tests/harness/tsan.supp, which the test harness hands to the programs a test starts.
// ThreadSanitizer reports from inside the toolkit's uninstrumented libraries, which none of the
// engine's code is part of: fontconfig's loader thread (started by Pango when text is laid out),
// GLib's own worker threads, whose locks are futexes that the sanitizer cannot see, and GObject's
// type registry locks. Only calls made from inside those libraries are ignored: every access of the
// engine's own threads stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "deadlock:libgobject-2.0.so\n";
}
