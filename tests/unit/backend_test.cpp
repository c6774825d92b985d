/*
 * Checks how a backend is picked by name or detected, and what the systemd backend writes and
 * refuses. The static text and path functions are compared as exact strings, so a changed byte in
 * a unit shows up here. Tests that call Create pass string streams for output, and the image test
 * also points the backend at a temporary directory through Init. Those Create calls are meant to
 * fail, so no container is started.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "backend/backend.h"
#include "backend/systemd.h"
#include "base/error.h"

namespace zaro::backend {
namespace {

// The two backends by name; any other name is refused with the names there are.
TEST(Backends, ChosenByName) {
    EXPECT_EQ(GetBackend("systemd")->Name(), "systemd");
    EXPECT_EQ(GetBackend("proot")->Name(), "proot");
    // A try block rather than EXPECT_THROW, because the wording matters too: the message quotes
    // the refused name and lists the known ones in alphabetical order.
    try {
        GetBackend("docker");
        FAIL() << "unknown backend accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "unknown backend: \"docker\" (available: [proot systemd])");
    }
    // What is detected depends on the host, so either name passes. The ASSERT ends the test before
    // a null result could be dereferenced.
    auto detected = DetectBackend();
    ASSERT_NE(detected, nullptr);
    EXPECT_TRUE(detected->Name() == "systemd" || detected->Name() == "proot") << detected->Name();
}

TEST(SystemdBackend, FilesAndNames) {
    // Byte for byte: every container's unit, %i filled in by the service manager.
    EXPECT_EQ(SystemdBackend::unitText(),
              "[Unit]\n"
              "Description=Zaro Container: %i\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=/usr/bin/systemd-nspawn --quiet --keep-unit --as-pid2 --machine=%i "
              "--directory=/var/lib/zaro/containers/%i --network-bridge=zarobr0 -- sleep infinity\n"
              "KillMode=mixed\n"
              "Restart=on-failure\n"
              "\n"
              "[Install]\n"
              "WantedBy=machines.target\n");
    EXPECT_EQ(SystemdBackend::unitText().size(), 312u);
    EXPECT_EQ(SystemdBackend::UnitFilePath("web"), "/etc/systemd/system/zaro-container@web.service");
    EXPECT_EQ(SystemdBackend::nspawnFilePath("web"), "/etc/systemd/nspawn/web.nspawn");
    // An empty memory limit leaves the whole [ResourceControl] section out instead of writing an
    // empty MemoryMax.
    EXPECT_EQ(SystemdBackend::nspawnText(""), "[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n");
    EXPECT_EQ(SystemdBackend::nspawnText("2G"),
              "[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n\n[ResourceControl]\nMemoryMax=2G\n");
    // The limit is pasted into an ini file, so a line break in it could open a second [Exec]
    // section and turn Boot on.
    EXPECT_THROW(SystemdBackend::nspawnText("1G\n[Exec]\nBoot=yes"), Error);

    SystemdBackend b;
    EXPECT_EQ(b.ContainerDir("web"), "/var/lib/zaro/containers/web");
    EXPECT_THROW(b.ContainerDir(".."), Error);
    EXPECT_THROW(b.ContainerDir("../../etc"), Error);
    // Init moves the data root, and ContainerDir follows it: /var/lib/zaro/containers/web becomes
    // /srv/z/containers/web.
    b.Init("/srv/z");
    EXPECT_EQ(b.ContainerDir("web"), "/srv/z/containers/web");
}

TEST(SystemdBackend, CreateRefusesBadInputBeforeOutput) {
    std::ostringstream out, err;
    SystemdBackend b(out, err);
    CreateOptions bad;
    bad.Name = "../x";
    EXPECT_THROW(b.Create(bad), Error);
    // The name is valid here, so the refusal can only come from the memory value.
    CreateOptions mem;
    mem.Name = "web";
    mem.Memory = "1G\nBoot=yes";
    EXPECT_THROW(b.Create(mem), Error);
    EXPECT_EQ(out.str(), "");
}

TEST(SystemdBackend, CreateNamesTheImagePlacesItChecked) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zaro-backend-XXXXXX";
    std::string data = ::mkdtemp(tmpl);
    std::ostringstream out, err;
    SystemdBackend b(out, err);
    b.Init(data);
    struct Case {
        std::string image, want;
    } cases[] = {
        {"ubuntu:24.04", "image resolution failed: image \"ubuntu:24.04\" not found (checked " + data +
                             "/images/ubuntu:24.04, " + data + "/images/ubuntu_24.04)"},
        // An absolute name that is no directory is looked up in the store too.
        {"/nonexistent/img", "image resolution failed: image \"/nonexistent/img\" not found (checked " + data +
                                 "/images/nonexistent/img, " + data + "/images/nonexistent/img)"},
        {"../../etc", "image resolution failed: invalid image reference \"../../etc\": resolves outside " + data +
                          "/images"},
    };
    for (const auto& c : cases) {
        CreateOptions opts;
        opts.Name = "web";
        opts.Image = c.image;
        try {
            b.Create(opts);
            // ADD_FAILURE lets the loop go on, where FAIL would return and skip the cleanup at the
            // end.
            ADD_FAILURE() << c.image;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
    // A failed image lookup must not leave a container directory behind.
    EXPECT_FALSE(std::filesystem::exists(data + "/containers/web"));
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace zaro::backend
