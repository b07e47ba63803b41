// ThreadSanitizer reports from inside the toolkit's uninstrumented libraries: fontconfig's loader
// thread (started by Pango when a message box lays out its text) and GObject's type registry locks.
// None of them involves our code; everything of ours stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "deadlock:libgobject-2.0.so\n";
}
