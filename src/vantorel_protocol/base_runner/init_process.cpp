// Init-process mode: the runner asks for SIGTERM when its parent dies, leads
// a process group of its own, kills its descendants on SIGTERM before handing
// the signal on, and reaps children that nobody waits for.
#include "vantorel_protocol/base_runner/process_cleanup.hpp"

#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/signals.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// Runs one guarded step: an ordinary error ends the step with `warning` +
// the error's text, and the next step still runs.
template <class F>
void guarded(py::handle logger, const char *warning, F &&step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("warning"_id)(py::str(warning) + py::str(e.value()));
    }
}

void request_parent_death_signal(py::handle logger) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0) {
        logger.attr("info"_id)("Set to SIGTERM when parent dies.");
        return;
    }
    int error = errno;
    py::object names = py::module_::import("errno").attr("errorcode"_id);
    py::object name = names.attr("get"_id)(error, "UNKNOWN");
    logger.attr("warning"_id)(py::str("Failed to set parent death signal via prctl: errno=" +
                                   std::to_string(error) + " (") +
                           py::str(name) + py::str(")"));
}

// The modules that the signal handlers use, imported when they are
// installed: an import inside a handler that interrupts the main thread's
// own import corrupts the import system's module locks (a KeyError there).
struct HandlerImports {
    py::module_ psutil = py::module_::import("psutil");
    py::object popen = py::module_::import("subprocess").attr("Popen");
    py::object popen_init_code = popen.attr("__init__").attr("__code__");
    py::object get_referrers = py::module_::import("gc").attr("get_referrers");
    py::object current_frames = py::python_imports().sys_module.attr("_current_frames");
};

py::object descendants(const HandlerImports &imports) {
    py::module_ psutil = imports.psutil;
    py::object pid = py::python_imports().os_module.attr("getpid"_id)();
    return psutil.attr("Process"_id)(pid).attr("children"_id)("recursive"_a = true);
}

// This process's children that have exited and wait to be collected, as
// /proc lists them. Native and without the GIL: no Python code runs here, so
// no other signal's handler can land inside a reaping pass through it.
std::vector<pid_t> exited_children() {
    std::vector<pid_t> exited;
    const pid_t me = getpid();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return exited;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile
        char stat[512];
        const ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0) continue;
        stat[got] = '\0';
        // "pid (comm) state ppid ...": the command name may hold ')' itself,
        // the numeric fields after it never do.
        const char *name_end = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0;
        if (name_end == nullptr || std::sscanf(name_end + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (state == 'Z' && ppid == me) exited.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return exited;
}

// Popen and every subclass of it, however deep.
py::list popen_classes(py::handle popen) {
    py::list classes;
    classes.append(popen);
    // type's own method: a class may not override how its subclasses are listed.
    py::object subclasses_of =
        py::handle(reinterpret_cast<PyObject *>(&PyType_Type)).attr("__subclasses__"_id);
    for (size_t i = 0; i < classes.size(); ++i) {
        for (py::handle sub : subclasses_of(classes[i])) classes.append(sub);
    }
    return classes;
}

// The Popen objects whose construction runs right now on some thread: each
// has Popen.__init__ live on a thread's stack. One whose construction failed
// is on none (a traceback that keeps its frame keeps a finished one).
py::set popens_being_made(const HandlerImports &imports) {
    py::set made;
    py::dict frames = imports.current_frames();
    for (auto item : frames) {
        auto *frame = reinterpret_cast<PyFrameObject *>(item.second.ptr());
        Py_XINCREF(frame);
        while (frame != nullptr) {
            PyCodeObject *code = PyFrame_GetCode(frame);
            const bool init = reinterpret_cast<PyObject *>(code) == imports.popen_init_code.ptr();
            Py_DECREF(code);
            if (init) {
                PyObject *locals = PyFrame_GetLocals(frame);
                if (locals == nullptr) {
                    Py_DECREF(frame);
                    throw py::error_already_set();
                }
                py::object owned_locals = py::reinterpret_steal<py::object>(locals);
                PyObject *self = PyDict_Check(locals) ? PyDict_GetItemString(locals, "self") : nullptr;
                if (self != nullptr) made.add(py::handle(self));
            }
            PyFrameObject *back = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = back;
        }
    }
    return made;
}

// What the live Popen objects tell of their children.
struct PopenChildren {
    py::set uncollected;   // pids that their Popen is still going to collect
    py::list without_pid;  // Popens with no child yet: being made, or failed
};

// Adds what `popen` tells; one whose state cannot be read (its construction
// failed early) is left out.
void add_popen(PopenChildren &children, py::handle popen) {
    try {
        if (!popen.attr("returncode"_id).is_none()) return;
        py::object pid = popen.attr("pid"_id);
        if (pid.is_none()) {
            children.without_pid.append(popen);
        } else {
            children.uncollected.add(pid);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Children whose exit status some Python code is still going to collect: a
// live subprocess.Popen (subprocess's own list of abandoned ones included) or
// multiprocessing.Process. Reaping those would make the owner read a failed
// child as a successful one. The Popen objects are the referrers of their
// classes (every instance of a class defined in Python holds its class),
// picked by their C type alone: no code of any other object runs, since an
// object such as a dead weak proxy raises on any use. Empty when a Popen is
// being made and has no pid yet: its child may already be a zombie with no
// pid stored. A Popen whose construction failed has no child and never
// collects one: it holds up nothing.
std::optional<py::set> owned_child_pids(const HandlerImports &imports) {
    PopenChildren children;
    auto *popen_type = reinterpret_cast<PyTypeObject *>(imports.popen.ptr());
    for (py::handle obj : imports.get_referrers(*popen_classes(imports.popen))) {
        if (PyObject_TypeCheck(obj.ptr(), popen_type)) add_popen(children, obj);
    }
    if (py::len(children.without_pid) != 0) {
        py::set being_made = popens_being_made(imports);
        for (py::handle popen : children.without_pid) {
            if (being_made.contains(popen)) return std::nullopt;
        }
    }
    // Only where the host has imported it: as a loaded module, not imported here.
    py::object modules = py::python_imports().sys_module.attr("modules"_id);
    py::object multiprocessing = modules.attr("get"_id)("multiprocessing");
    if (!multiprocessing.is_none()) {
        for (auto child : multiprocessing.attr("active_children"_id)()) {
            children.uncollected.add(child.attr("pid"_id));
        }
    }
    return std::move(children.uncollected);
}

void reap_zombies(const HandlerImports &imports) {
    std::vector<pid_t> zombies = py::without_gil([] { return exited_children(); });
    if (zombies.empty()) return;
    std::optional<py::set> owned = owned_child_pids(imports);
    // Reaping is left to the next SIGCHLD: any zombie may be the child of the
    // Popen being made, whose exit status its owner would then read as 0.
    if (!owned) return;
    for (pid_t pid : zombies) {
        if (!owned->contains(py::int_(pid))) waitpid(pid, nullptr, WNOHANG);
    }
}

// The SIGCHLD handler: a handler never raises into the code it interrupted,
// so every error of its own ends it silently. An interrupt that another
// handler raised while this one ran still passes.
void reap_children(const HandlerImports &imports) {
    try {
        reap_zombies(imports);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception &) {
    }
}

// A reaping pass on the main thread, and the signals of the package's two
// handlers that came while it ran. The interpreter runs a handler between any
// two bytecodes, inside another handler's too: under a churn of children a
// SIGCHLD landing in each pass stacked passes until the recursion limit, and
// a SIGTERM whose handler landed in there failed with it, its error swallowed
// by the pass. So inside a pass both handlers only note their signal; the
// interpreter gets it back once the pass is over and runs the handler then,
// where the pass interrupted the host's code. Main thread, GIL held.
class ReapingPass {
public:
    static bool running() { return running_; }
    static void note(int signum) { noted_ |= 1u << signum; }

    ReapingPass() { running_ = true; }
    ~ReapingPass() {
        running_ = false;
        const unsigned noted = noted_;
        noted_ = 0;
        for (int signum : {SIGTERM, SIGCHLD}) {
            if ((noted & (1u << signum)) != 0) PyErr_SetInterruptEx(signum);
        }
    }
    ReapingPass(const ReapingPass &) = delete;
    ReapingPass &operator=(const ReapingPass &) = delete;

private:
    static inline bool running_ = false;
    static inline unsigned noted_ = 0;
};

std::atomic<bool> killing_descendants{false};

void kill_descendants(const HandlerImports &imports) {
    // Set before the first kill: a task whose child dies from here on is
    // being stopped (the runner's stop follows), not failing.
    killing_descendants = true;
    py::module_ os = py::python_imports().os_module;
    py::module_ psutil = imports.psutil;
    py::object sigkill = py::python_imports().signal_module.attr("SIGKILL"_id);
    try {
        for (auto child : descendants(imports)) {
            try {
                os.attr("kill"_id)(child.attr("pid"_id), sigkill);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_ProcessLookupError)) continue;
                if (!e.matches(PyExc_PermissionError)) throw;
                try {
                    child.attr("kill"_id)();
                } catch (py::error_already_set &e2) {
                    if (!e2.matches(psutil.attr("NoSuchProcess"_id)) &&
                        !e2.matches(psutil.attr("AccessDenied"_id))) {
                        throw;
                    }
                }
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(psutil.attr("Error"_id))) throw;
    }
}

void install_handlers(py::handle logger, const std::shared_ptr<HandlerImports> &used) {
    py::module_ os = py::python_imports().os_module;
    if (os.attr("getpid"_id)().equal(os.attr("getpgrp"_id)())) {
        logger.attr("info"_id)("Already process group leader.");
    } else {
        os.attr("setpgrp"_id)();
        logger.attr("info"_id)("Created process group.");
    }
    py::module_ signal = py::python_imports().signal_module;
    const py::PythonImports &imports = py::python_imports();
    if (!imports.threading_current_thread().is(imports.threading_main_thread())) {
        logger.attr("warning"_id)("Not in main thread, skipping signal handlers for process cleanup.");
        return;
    }
    py::object prev_sigterm = signal.attr("getsignal"_id)(signal.attr("SIGTERM"_id));
    py::object prev_sigchld = signal.attr("getsignal"_id)(signal.attr("SIGCHLD"_id));
    // A forked child inherits both handlers but is not the process that set
    // up the clean-up: there they do what the handlers they replaced would.
    const pid_t owner = py::this_process();
    py::cpp_function clean_up_children(
        [prev_sigterm, owner, used](py::object signum, py::object frame) {
            const bool owned = py::this_process() == owner;
            if (owned && ReapingPass::running()) {
                ReapingPass::note(SIGTERM);
                return;
            }
            if (owned) kill_descendants(*used);
            if (py::hand_on(prev_sigterm, signum, frame)) return;
            // No handler to hand on to (default, ignore, or unknown): end at
            // once, as the default disposition would.
            if (owned) _exit(0);
            act_as_disposition(prev_sigterm, signum);
        },
        py::name("clean_up_children"), py::arg("signum"), py::arg("frame"),
        py::doc("SIGTERM handler that force-kills only child processes, then chains."));
    py::cpp_function reap(
        [prev_sigchld, owner, used](py::object signum, py::object frame) {
            if (py::this_process() != owner) {
                py::hand_on(prev_sigchld, signum, frame);
            } else if (ReapingPass::running()) {
                ReapingPass::note(SIGCHLD);
            } else {
                ReapingPass pass;
                reap_children(*used);
            }
        },
        py::name("reap_children"), py::arg("signum"), py::arg("frame"));
    note_clean_up_handler(clean_up_children, prev_sigterm);
    signal.attr("signal"_id)(signal.attr("SIGTERM"_id), clean_up_children);
    signal.attr("signal"_id)(signal.attr("SIGCHLD"_id), reap);
}

void move_descendants_into_group(py::handle logger, const HandlerImports &imports) {
    py::module_ os = py::python_imports().os_module;
    py::object current_pgid = os.attr("getpgrp"_id)();
    for (auto child : descendants(imports)) {
        py::object pid = child.attr("pid"_id);
        try {
            os.attr("setpgid"_id)(pid, current_pgid);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ProcessLookupError)) continue;
            if (!e.matches(PyExc_PermissionError)) throw;
            logger.attr("warning"_id)("Failed to move child process %s into process group %s: %s", pid,
                                   current_pgid, e.value());
        }
    }
}

void run_init_process(py::object self) {
    py::object logger = RunnerView(self).logger();
    if (!py::bool_(module().attr("VANTOREL_ENABLE_PROCESS_CLEANUP"_id))) {
        logger.attr("info"_id)("process cleanup not enabled");
        return;
    }
    guarded(logger, "Failed to set parent death signal: ",
            [&] { request_parent_death_signal(logger); });
    std::shared_ptr<HandlerImports> imports;
    guarded(logger, "Failed to set up process group cleanup: ", [&] {
        imports = std::make_shared<HandlerImports>();
        install_handlers(logger, imports);
    });
    guarded(logger, "Failed to reassign existing children to process group: ", [&] {
        if (!imports) imports = std::make_shared<HandlerImports>();
        move_descendants_into_group(logger, *imports);
    });
}

}  // namespace

bool descendants_killed() { return killing_descendants; }

void add_init_process_method(py::PyClass &cls) { cls.def("_run_init_process", &run_init_process); }

}  // namespace vantorel::base_runner
