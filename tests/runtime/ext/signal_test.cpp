// Test exports for a signal handler installed outside Python, as an embedding host or a C extension
// installs one: a C function that counts the signals it receives.
#include "rt_test.h"
#include <csignal>

namespace {

using rt::Call;
using rt::Ref;

volatile std::sig_atomic_t g_received = 0;

void count_signal(int) { g_received = g_received + 1; }

// install_c_signal_handler(signum): the counting C handler in force for signum, installed with sigaction.
Ref install_c_signal_handler(Call& c) {
    const int signum = PyLong_AsInt(c[0]);
    if (signum == -1 && PyErr_Occurred()) rt::throw_error();
    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(signum, &action, nullptr) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        rt::throw_error();
    }
    return rt::none();
}

// c_signals_received(): how many signals the C handler has received.
Ref c_signals_received(Call&) { return rt::integer(g_received); }

// call_with_signal_pending(signum, fn, *args): raises signum in C, so that its Python handler is pending
// (run at the next signal check, not before), then returns fn(*args).
Ref call_with_signal_pending(Call& c) {
    const int signum = PyLong_AsInt(c[0]);
    if (signum == -1 && PyErr_Occurred()) rt::throw_error();
    if (std::raise(signum) != 0) rt::raise(PyExc_OSError, "raise(%d) failed", signum);
    return rt::call_spread(c[1], {}, c[2], nullptr);
}

rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    rt_test::add(m, "install_c_signal_handler", {{"signum"}}, install_c_signal_handler);
    rt_test::add(m, "c_signals_received", {}, c_signals_received);
    rt_test::add(m, "call_with_signal_pending", {{"signum"}, {"fn"}, {"args", rt::ParamKind::VarArgs}},
                 call_with_signal_pending);
});

}  // namespace
