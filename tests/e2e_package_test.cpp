// The installation as its users meet it: a scratch tree configured for /usr, its Debian package
// unpacked into a scratch root and its maintainer scripts run against that root, and
// `cmake --install` into a DESTDIR, twice, over a configuration that must survive. One test: it
// builds the client a second time.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/testutil.h"

namespace
{
const int kBuildMs = 280000;
const int kToolMs = 60000;

// Every file below root (relative paths, "./" dropped), directories left out.
void ListFiles(const std::string& root, const std::string& rel, std::set<std::string>* out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
    {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ListFiles(root, path, out);
        else
            out->insert(path);
    }
    if (d)
        closedir(d);
}

// What an installation for /usr holds: the binary, the site, the example twice (documentation
// and the postinst's template), the man page and the unit.
std::set<std::string> InstalledFiles()
{
    std::set<std::string> files = {"usr/sbin/qmlinux", "usr/share/doc/qmlinux/qmlinux.conf.example",
                                   "usr/share/qmlinux/qmlinux.conf.example", "usr/share/man/man8/qmlinux.8",
                                   "lib/systemd/system/qmlinux.service"};
    std::set<std::string> site;
    ListFiles(SourcePath("webadmin"), "", &site);
    for (const auto& f : site)
        files.insert("usr/local/qmlinux/webadmin/" + f);
    return files;
}

RunResult Tool(const std::vector<std::string>& argv, const std::string& cwd = "", int timeoutMs = kToolMs)
{
    std::vector<std::string> full = {"/usr/bin/env"};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCapture(full, "", timeoutMs, cwd);
}

std::string Field(const std::string& deb, const std::string& name)
{
    std::string v = Tool({"dpkg-deb", "-f", deb, name}).out;
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}
}

TEST(E2EPackage, DebianPackageLayoutMaintainerScriptsAndDestdirInstall)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the package is built from a plain tree of its own; the plain build checks it";
#endif
    for (const char* tool : {"cmake", "cpack", "dpkg-deb"})
        if (Tool({"sh", "-c", std::string("command -v ") + tool}).status != 0)
            GTEST_SKIP() << tool << " is not installed";

    TempDir scratch;
    std::string build = scratch.File("build");
    RunResult r = Tool({"cmake", "-S", SourcePath("."), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                       "-DCMAKE_INSTALL_PREFIX=/usr", "-DQM_TESTS=OFF", "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = Tool({"cmake", "--build", build, "--target", "qmlinux", "-j2"}, "", kBuildMs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = Tool({"cpack", "-G", "DEB"}, build);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string arch = Tool({"dpkg", "--print-architecture"}).out;
    arch = arch.substr(0, arch.find('\n'));
    std::string deb = build + "/qmlinux_1.1.0_" + arch + ".deb";
    ASSERT_TRUE(FileExists(deb)) << r.out;

    // The package: exactly the installed files, nothing from the build machine, no
    // /etc/qmlinux.conf (the postinst makes it).
    std::string root = scratch.File("root");
    r = Tool({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> files;
    ListFiles(root, "", &files);
    EXPECT_EQ(files, InstalledFiles());
    EXPECT_FALSE(FileExists(root + "/etc/qmlinux.conf"));
    EXPECT_EQ(Field(deb, "Package"), "qmlinux");
    EXPECT_EQ(Field(deb, "Version"), "1.1.0");
    std::string depends = Field(deb, "Depends");
    for (const char* dep : {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1 (>= ", "libtinyxml2.6.2v5"})
        EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
    // Owned by root whoever built it.
    std::string listing = Tool({"dpkg-deb", "-c", deb}).out;
    EXPECT_FALSE(listing.empty());
    for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_NE(listing.substr(at, end - at).find(" root/root "), std::string::npos) << listing.substr(at, end - at);

    r = Tool({root + "/usr/sbin/qmlinux", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Quillmoor Linux-core Help\n"), std::string::npos) << r.out;
    EXPECT_EQ(FileMode(root + "/usr/sbin/qmlinux"), 0755);
    EXPECT_EQ(ReadFileText(root + "/usr/local/qmlinux/webadmin/index.html"),
              ReadFileText(SourcePath("webadmin/index.html")));
    std::string example = ReadFileText(SourcePath("packaging/qmlinux.conf.example"));
    EXPECT_EQ(ReadFileText(root + "/usr/share/doc/qmlinux/qmlinux.conf.example"), example);
    std::string unit = ReadFileText(root + "/lib/systemd/system/qmlinux.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/sbin/qmlinux --config /etc/qmlinux.conf\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("@CMAKE_"), std::string::npos) << "unconfigured placeholder in the unit";
    if (Tool({"sh", "-c", "command -v groff"}).status == 0)
    {
        r = Tool({"groff", "-man", "-ww", "-z", root + "/usr/share/man/man8/qmlinux.8"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << "man page warnings";
    }

    // The maintainer scripts, run against the scratch root as dpkg would with --root, on a
    // system that keeps no documentation.
    std::string control = scratch.File("control");
    ASSERT_EQ(Tool({"dpkg-deb", "-e", deb, control}).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(FileMode(control + "/" + script), 0755) << script;
    ASSERT_EQ(Tool({"rm", "-rf", root + "/usr/share/doc"}).status, 0);
    ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
    auto script = [&](const char* name, const char* arg) {
        return Tool({"DPKG_ROOT=" + root, "sh", control + "/" + name, arg});
    };
    r = script("postinst", "configure");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileText(root + "/etc/qmlinux.conf"), example);
    EXPECT_EQ(FileMode(root + "/etc/qmlinux.conf"), 0600);
    scratch.Write("root/etc/qmlinux.conf", "[settings]\nszUserID = mine\n", 0600);
    EXPECT_EQ(script("postinst", "configure").status, 0);
    EXPECT_EQ(ReadFileText(root + "/etc/qmlinux.conf"), "[settings]\nszUserID = mine\n");
    EXPECT_EQ(script("prerm", "remove").status, 0);
    EXPECT_EQ(script("postrm", "remove").status, 0);
    EXPECT_TRUE(FileExists(root + "/etc/qmlinux.conf"));
    EXPECT_EQ(script("postrm", "purge").status, 0);
    EXPECT_FALSE(FileExists(root + "/etc/qmlinux.conf"));

    // From source into a DESTDIR: the same files and the configuration, which a second
    // installation leaves as its owner changed it.
    std::string dest = scratch.File("dest");
    r = Tool({"DESTDIR=" + dest, "cmake", "--install", build});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> installed = InstalledFiles();
    installed.insert("etc/qmlinux.conf");
    files.clear();
    ListFiles(dest, "", &files);
    EXPECT_EQ(files, installed);
    EXPECT_EQ(ReadFileText(dest + "/etc/qmlinux.conf"), example);
    EXPECT_EQ(FileMode(dest + "/etc/qmlinux.conf"), 0600);
    scratch.Write("dest/etc/qmlinux.conf", "[settings]\nszUserID = mine\n", 0600);
    r = Tool({"DESTDIR=" + dest, "cmake", "--install", build});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFileText(dest + "/etc/qmlinux.conf"), "[settings]\nszUserID = mine\n");
}
