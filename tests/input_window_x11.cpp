// A test peer for the input service: an X window over the whole screen that has the keyboard
// focus and prints what reaches it, one line per event ("key down a", "button up 3"). Ctrl+C
// and Ctrl+X make it own the CLIPBOARD with the text of its argument, as an editor would; Ctrl+V
// makes it read the CLIPBOARD and print "pasted " and the text.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

// Maps an override-redirect window over the whole screen, then handles X events in a loop that has
// no exit of its own, so the process runs until it is killed. The first MapNotify leads to
// "ready", the line a reader should wait for before sending input. A Ctrl key press only starts a
// clipboard exchange. The text itself moves later, when a SelectionRequest asks this window for it
// or a SelectionNotify says that a requested paste has been answered. Without a display it exits
// with 2.
int main(int argc, char** argv) {
    // Line buffering has to be asked for: stdout on a pipe is fully buffered by default, and a
    // reader waiting for one line would see nothing while the loop runs on.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string copy_text = argc > 1 ? argv[1] : "copied";
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // StructureNotifyMask is what brings MapNotify; without it the window would never take the
    // focus or print "ready".
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(d, root, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    Atom property = XInternAtom(d, "TX_PASTED", False);
    XMapRaised(d, w);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        switch (e.type) {
            case MapNotify:
                // X refuses the focus to a window that is not yet viewable, hence the wait for
                // MapNotify. XSync then has the server handle the request before "ready" invites
                // key presses.
                XSetInputFocus(d, w, RevertToParent, CurrentTime);
                XSync(d, False);
                std::printf("ready\n");
                break;
            case KeyPress:
            case KeyRelease: {
                // Index 0 is the unshifted symbol, so the A key prints as "a" even while Shift is
                // held.
                KeySym sym = XLookupKeysym(&e.xkey, 0);
                const char* name = XKeysymToString(sym);
                bool down = e.type == KeyPress;
                std::printf("key %s %s\n", down ? "down" : "up", name ? name : "?");
                // The state holds the modifiers from just before this event, so pressing Control
                // itself does not count, but a following C does.
                if (down && (e.xkey.state & ControlMask)) {
                    if (sym == XK_c || sym == XK_x) {
                        XSetSelectionOwner(d, clipboard, w, e.xkey.time);
                        std::printf("copied\n");
                    } else if (sym == XK_v) {
                        XConvertSelection(d, clipboard, utf8, property, w, e.xkey.time);
                    }
                }
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                std::printf("button %s %u\n", e.type == ButtonPress ? "down" : "up", e.xbutton.button);
                break;
            case SelectionRequest: {
                XSelectionRequestEvent& r = e.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = r.requestor;
                reply.selection = r.selection;
                reply.target = r.target;
                reply.time = r.time;
                reply.property = None;
                // A requestor from before the current convention may name no property; the target
                // atom then serves as the name.
                Atom prop = r.property == None ? r.target : r.property;
                if (r.target == targets) {
                    Atom offered[] = {targets, utf8};
                    XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(offered), 2);
                    reply.property = prop;
                } else if (r.target == utf8) {
                    XChangeProperty(d, r.requestor, prop, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(copy_text.data()),
                                    static_cast<int>(copy_text.size()));
                    reply.property = prop;
                }
                XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(d);
                break;
            }
            case SelectionNotify: {
                // None means that the clipboard has no owner or that its owner could not supply
                // UTF8_STRING.
                if (e.xselection.property == None) {
                    std::printf("pasted nothing\n");
                    break;
                }
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                // The length is in 32-bit units, so up to 262144 bytes are read. True deletes the
                // property once it has been read to its end.
                if (XGetWindowProperty(d, w, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                                       &after, &data) == Success &&
                    data) {
                    std::printf("pasted %.*s\n", static_cast<int>(count), reinterpret_cast<char*>(data));
                    XFree(data);
                }
                break;
            }
            default: break;
        }
    }
}
