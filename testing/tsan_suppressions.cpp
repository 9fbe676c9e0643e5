// ThreadSanitizer suppressions, compiled into every test binary of the
// ThreadSanitizer build (the runtime asks for them when it starts).
//
// libcpp-httplib comes from the distribution, built without ThreadSanitizer:
// the locks and queues inside it (accept loop, worker pool, route table) are
// invisible to the checker, and so is ordering that goes through a socket
// (a route added before a child process connects). Reports that pass
// through it are about the test servers built on it, not about our code.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
