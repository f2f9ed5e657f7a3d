// The X CLIPBOARD selection stands in for the Windows clipboard. X keeps no clipboard content
// of its own: whoever owns the selection must answer every request for it, so text written here
// is served by an owner thread for as long as this process owns the selection. The same thread
// counts XFixes selection-owner changes, which stand in for the clipboard sequence number.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib's Status macro would hide this program's own Status type.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/src/native/clipboard.h"

namespace tarnvex {

namespace {

using Clock = std::chrono::steady_clock;

// Each answer of another client or of the owner thread is awaited at most this long. A guarded
// read makes at most five such waits after the start, so even when every one of them almost
// runs out, a worker answers well inside its limit.
constexpr std::chrono::milliseconds kConvertLimit{150};
constexpr std::chrono::milliseconds kStartLimit{300};
constexpr std::chrono::milliseconds kOwnLimit{400};
// Larger answers would come in increments; no text the system accepts needs them.
constexpr long kMaxPropertyLongs = 1 << 18;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void prepare_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // A requestor window that vanished while being answered must not end the process.
        XSetErrorHandler(ignore_x_error);
    });
}

struct Atoms {
    Atom clipboard, targets, utf8, text, marker, property;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          text(XInternAtom(d, "TEXT", False)),
          marker(XInternAtom(d, std::string(kExclusionFormat).c_str(), False)),
          property(XInternAtom(d, "TARNVEX_CLIPBOARD", False)) {}
};

// The selection owner and change counter, one per process, never destroyed (detached threads
// may still use it while the process ends).
class OwnerThread {
public:
    static OwnerThread& instance() {
        static OwnerThread* owner = new OwnerThread;
        return *owner;
    }

    // Starts the thread on first use; false when there is no X display.
    bool ready() {
        std::unique_lock lock(m_);
        if (!started_) {
            started_ = true;
            if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
                state_ = State::Failed;
            } else {
                try {
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    state_ = State::Failed;
                }
            }
        }
        cv_.wait_for(lock, kStartLimit, [&] { return state_ != State::Starting; });
        return state_ == State::Running;
    }

    // The counter once the owner thread has seen every change the server made so far, so that
    // a change another client already sees is counted; 0 without a display.
    std::uint32_t sequence() {
        if (!ready()) return 0;
        std::unique_lock lock(m_);
        std::uint64_t id = ++sync_asked_;
        char b = 1;
        if (::write(wake_[1], &b, 1) < 0 && errno != EAGAIN) return 0;
        if (!cv_.wait_for(lock, kConvertLimit, [&] { return sync_done_ >= id || state_ != State::Running; }) ||
            sync_done_ < id)
            return 0;
        return seq_.load();
    }

    Status own(std::string text) {
        if (!ready()) return fail("no X display for the clipboard");
        std::unique_lock lock(m_);
        std::uint64_t id = ++asked_;
        pending_ = std::move(text);
        char b = 1;
        if (::write(wake_[1], &b, 1) < 0 && errno != EAGAIN) return fail(last_os_error());
        if (!cv_.wait_for(lock, kOwnLimit, [&] { return answered_ >= id || state_ != State::Running; }))
            return fail("the clipboard owner did not answer");
        if (answered_ < id || !own_ok_) return fail("could not take the X clipboard selection");
        return {};
    }

private:
    enum class State { Starting, Running, Failed };

    void set_state(State s) {
        std::lock_guard lock(m_);
        state_ = s;
        cv_.notify_all();
    }

    void run() {
        try {
            prepare_xlib();
            Display* d = XOpenDisplay(nullptr);
            if (!d) return set_state(State::Failed);
            int event_base = 0, error_base = 0;
            if (!XFixesQueryExtension(d, &event_base, &error_base)) {
                XCloseDisplay(d);
                return set_state(State::Failed);
            }
            Atoms atoms(d);
            Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
            XFixesSelectSelectionInput(d, w, atoms.clipboard,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            XSync(d, False);
            set_state(State::Running);
            loop(d, w, atoms, event_base);
        } catch (...) {
        }
        set_state(State::Failed);
    }

    void handle_events(Display* d, const Atoms& atoms, int fixes_base) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == fixes_base + XFixesSelectionNotify) {
                std::uint32_t next = seq_.load() + 1;
                seq_.store(next == 0 ? 1 : next);
            } else if (ev.type == SelectionRequest) {
                answer(d, atoms, ev.xselectionrequest);
            } else if (ev.type == SelectionClear) {
                std::lock_guard lock(m_);
                owned_.reset();
            }
        }
    }

    // A round trip brings in every event the server sent before it.
    void sync(Display* d, const Atoms& atoms, int fixes_base) {
        std::uint64_t id;
        {
            std::lock_guard lock(m_);
            id = sync_asked_;
            if (sync_done_ >= id) return;
        }
        XSync(d, False);
        handle_events(d, atoms, fixes_base);
        std::lock_guard lock(m_);
        sync_done_ = id;
        cv_.notify_all();
    }

    void loop(Display* d, Window w, const Atoms& atoms, int fixes_base) {
        for (;;) {
            handle_events(d, atoms, fixes_base);
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
            if (fds[1].revents & POLLIN) {
                char buf[64];
                while (::read(wake_[0], buf, sizeof buf) > 0) {
                }
                take_ownership(d, w, atoms);
                sync(d, atoms, fixes_base);
            }
        }
    }

    void take_ownership(Display* d, Window w, const Atoms& atoms) {
        std::unique_lock lock(m_);
        std::uint64_t id = asked_;
        if (answered_ >= id) return;
        owned_ = std::move(pending_);
        lock.unlock();
        XSetSelectionOwner(d, atoms.clipboard, w, CurrentTime);
        bool ok = XGetSelectionOwner(d, atoms.clipboard) == w;
        lock.lock();
        if (!ok) owned_.reset();
        own_ok_ = ok;
        answered_ = id;
        cv_.notify_all();
    }

    void answer(Display* d, const Atoms& atoms, const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        Atom property = req.property == None ? req.target : req.property;
        std::optional<std::string> text;
        {
            std::lock_guard lock(m_);
            text = owned_;
        }
        if (req.selection == atoms.clipboard && text) {
            if (req.target == atoms.targets) {
                Atom offered[] = {atoms.targets, atoms.utf8, atoms.text};
                XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 3);
                reply.property = property;
            } else if (req.target == atoms.utf8 || req.target == atoms.text) {
                XChangeProperty(d, req.requestor, property, atoms.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
                reply.property = property;
            }
        }
        XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    State state_ = State::Starting;
    int wake_[2] = {-1, -1};
    std::atomic<std::uint32_t> seq_{1};
    std::optional<std::string> owned_;
    std::string pending_;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;
    bool own_ok_ = false;
    std::uint64_t sync_asked_ = 0;
    std::uint64_t sync_done_ = 0;
};

// One short-lived connection that asks the selection's owner for a conversion.
class Reader {
public:
    Reader() {
        prepare_xlib();
        d_ = XOpenDisplay(nullptr);
        if (d_) {
            atoms_.emplace(d_);
            w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        }
    }
    ~Reader() {
        if (d_) {
            XDestroyWindow(d_, w_);
            XCloseDisplay(d_);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return d_ != nullptr; }
    const Atoms& atoms() const { return *atoms_; }

    struct Property {
        Atom type = None;
        int format = 0;
        std::vector<unsigned char> bytes;
        unsigned long items = 0;
    };

    // The owner's answer for the target; none when there is no owner or no such conversion.
    Result<std::optional<Property>> convert(Atom target) {
        XDeleteProperty(d_, w_, atoms_->property);
        XConvertSelection(d_, atoms_->clipboard, target, atoms_->property, w_, CurrentTime);
        XFlush(d_);
        auto deadline = Clock::now() + kConvertLimit;
        XEvent ev;
        for (;;) {
            if (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &ev)) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail("the clipboard owner did not answer");
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        }
        if (ev.xselection.property == None) return std::optional<Property>{};
        Property p;
        unsigned char* data = nullptr;
        unsigned long after = 0;
        int rc = XGetWindowProperty(d_, w_, atoms_->property, 0, kMaxPropertyLongs, True, AnyPropertyType, &p.type,
                                    &p.format, &p.items, &after, &data);
        if (rc != Success) return fail("could not read the clipboard answer");
        std::size_t unit = p.format == 8 ? 1 : p.format == 16 ? sizeof(short) : sizeof(long);
        if (data) {
            p.bytes.assign(data, data + p.items * unit);
            XFree(data);
        }
        if (after > 0) return fail("clipboard text too large");
        return std::optional<Property>(std::move(p));
    }

private:
    Display* d_ = nullptr;
    Window w_ = 0;
    std::optional<Atoms> atoms_;
};

}  // namespace

std::uint32_t platform_clipboard_sequence() { return OwnerThread::instance().sequence(); }

std::optional<bool> exclusion_format_present() {
    Reader r;
    if (!r.ok()) return std::nullopt;
    auto targets = r.convert(r.atoms().targets);
    if (!targets) return std::nullopt;
    if (!*targets) return false;
    const auto& p = **targets;
    if (p.format != 32) return false;
    // Format 32 properties arrive as an array of long, whatever the size of long.
    for (unsigned long i = 0; i < p.items; ++i) {
        long atom;
        std::memcpy(&atom, p.bytes.data() + i * sizeof(long), sizeof atom);
        if (static_cast<Atom>(atom) == r.atoms().marker) return true;
    }
    return false;
}

Result<std::string> platform_read_clipboard_text() {
    Reader r;
    if (!r.ok()) return fail("no X display for the clipboard");
    auto answer = TX_TRY(r.convert(r.atoms().utf8));
    if (!answer) return fail("the clipboard holds no text");
    if (answer->format != 8) return fail("the clipboard holds no text");
    return std::string(reinterpret_cast<const char*>(answer->bytes.data()), answer->bytes.size());
}

Status platform_write_clipboard_text(std::string_view text) { return OwnerThread::instance().own(std::string(text)); }

}  // namespace tarnvex
