// ThreadSanitizer reports from inside the toolkit's uninstrumented libraries. GLib's mutexes are
// futex based and invisible to the sanitizer, so allocations it makes under them (g_idle_add from a
// worker, the main context on the GUI thread) look like races; fontconfig's loader thread (started
// by Pango when a message box lays out its text) and GObject's type registry locks likewise. Memory
// accesses of our own code, including callbacks that GLib dispatches, stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "race:libfontconfig.so\n"
         "deadlock:libgobject-2.0.so\n";
}
