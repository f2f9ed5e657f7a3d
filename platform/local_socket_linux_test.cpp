// The peer check of accepted connections, with a peer of another user (needs root to make one).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/local_socket.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// The parent listens as root while a forked child gives up root and connects, so the two ends
// really have different users.
TEST(LocalSocketLinux, PeerOfAnotherUserIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    test::TempDir tmp;
    // The child must be able to pass through the folder after it has dropped root, and connecting
    // also needs write permission on the socket file, hence the second chmod.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    std::string path = tmp.file("s.sock");
    auto listener = LocalListener::bind(path);
    ASSERT_TRUE(listener.has_value());
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is changed, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto c = connect_local(path);
        if (!c) ::_exit(3);
        // The read blocks until the parent closes its end, which keeps the peer alive during the
        // check. _exit skips destructors, so the child does not remove the parent's TempDir.
        char b;
        (void)::read(c->get(), &b, 1);
        ::_exit(0);
    }
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    auto same = accepted->peer_is_same_user();
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(*same);
    // Releases the child from its read; otherwise waitpid would never return. Exit code 2 means
    // the user change failed, 3 the connect.
    accepted->close();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarnvex
