#include "reload.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

extern char **environ;

std::string binpath(const std::string &argv0) {
    if (argv0.empty())
        return "";
    auto absolute = [](const std::string &p) {
        if (p.starts_with("/"))
            return p;
        char cwd[4096];
        return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : std::string();
    };
    if (argv0.find('/') != std::string::npos)
        return access(argv0.c_str(), X_OK) == 0 ? absolute(argv0) : "";
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        std::string cand = (dir.empty() ? "." : dir) + "/" + argv0; // an empty entry is the working directory
        if (access(cand.c_str(), X_OK) == 0)
            return absolute(cand);
        at = colon + 1;
    }
    return "";
}

// posix_spawn rather than fork: a server holding a million players would stand still while fork
// copied its page tables, and the child resets every signal handler before it could run one of
// ours and wake this process's loop.
pid_t spawnsuccessor(const std::string &bin, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    // The sockets of every connection are not close-on-exec, and a copy held by the successor
    // would keep a connection open after its owner closed it; the successor gets them by handover.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3); rc != 0) {
        logstream() << "Reload: could not keep this process's descriptors from a successor: " << strerror(rc)
                    << "; serving on\n";
        posix_spawn_file_actions_destroy(&fa);
        return 0;
    }
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        logstream() << "Reload: could not start " << bin << ": " << strerror(rc) << "; serving on\n";
        return 0;
    }
    return pid;
}

static void spawn(Reload &r) {
    r.child = spawnsuccessor(r.bin, r.args);
    if (r.child)
        logstream() << "Reload: started process " << r.child << " to take over\n";
}

static void onhup(evutil_socket_t, short, void *ptr) {
    Reload &r = *static_cast<Reload *>(ptr);
    if (r.net->workers)
        logstream() << "Reload: a worker is replaced by the first process, on a SIGHUP to it; this SIGHUP is "
                       "ignored\n";
    else if (r.socket.empty())
        logstream() << "Reload: not possible without a handover socket; this SIGHUP is ignored\n";
    else if (r.child)
        logstream() << "Reload: process " << r.child << " is taking over already; this SIGHUP is ignored\n";
    else if (r.net->stopping)
        logstream() << "Reload: the server is stopping; this SIGHUP is ignored\n";
    else if (r.bin.empty())
        logstream()
            << "Reload: the binary this server was started by was not found at the start; this SIGHUP "
               "is ignored\n";
    else
        spawn(r);
    logsoon();
}

// Only the successor is reaped here: the state file's writer waits for its own child.
static void onchild(evutil_socket_t, short, void *ptr) {
    Reload &r = *static_cast<Reload *>(ptr);
    if (!r.child)
        return;
    int status = 0;
    pid_t got = waitpid(r.child, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return;
    if (got < 0)
        logstream() << "Reload: could not wait for process " << r.child << ": " << strerror(errno)
                    << "; serving on\n";
    else if (WIFEXITED(status))
        logstream() << "Reload: process " << r.child << " exited with status " << WEXITSTATUS(status)
                    << " without taking over; serving on\n";
    else
        logstream() << "Reload: process " << r.child << " was killed by signal " << WTERMSIG(status)
                    << " without taking over; serving on\n";
    r.child = 0;
    logsoon();
}

void reloadstart(Reload &r, Net &net, int argc, char **argv, const std::string &socket) {
    r.net = &net;
    r.socket = socket;
    r.bin = binpath(argc > 0 ? argv[0] : "");
    r.args = {r.bin};
    for (std::string &a : successorargs(argc, argv, socket))
        r.args.push_back(std::move(a));
    r.sighup = evsignal_new(net.eb, SIGHUP, onhup, &r);
    r.sigchld = evsignal_new(net.eb, SIGCHLD, onchild, &r);
    if (!r.sighup || !r.sigchld || event_add(r.sighup, nullptr) != 0 || event_add(r.sigchld, nullptr) != 0)
        logstream() << "Could not watch SIGHUP and SIGCHLD: a reload cannot be asked for\n";
}

void reloadstop(Reload &r) {
    for (event *ev : {r.sighup, r.sigchld})
        if (ev)
            event_free(ev);
    r.sighup = r.sigchld = nullptr;
}
