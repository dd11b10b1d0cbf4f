/*
 * Runs writestate and tmpname against a real file system and checks what they leave there. Each
 * row of a table prepares a fresh temporary directory, one write follows, and then the error text,
 * the state file's bytes and the whole directory listing are compared with the row's expectations.
 * A second test draws a thousand names and checks their shape and that no two agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persist.h"

namespace {

struct Dir {
    std::string path;
    // mkdtemp overwrites the X's in the buffer it is given, so the template has to be a writable
    // string, not a literal.
    Dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mazepersist-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        // If opendir failed, the condition yields null at once and the list comes back empty
        // instead of readdir being called on a null stream.
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        // readdir promises no order; sorting lets the result be compared directly with a row's
        // names, which must therefore be listed in sorted order too.
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

// Whatever is beside the state file, a write either replaces it whole, owner-only, or fails
// leaving it, and anyone else's file, as they were; no temporary file of its own outlives it.
TEST(writestate, besidethefile) {
    struct Case {
        const char *name;
        std::function<void(const std::string &path, const std::string &tmp)> before;
        std::string why;   // the start of what failed, or "" for a write that succeeds
        std::string stays; // the state file's bytes afterwards
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"no file yet", [](auto &, auto &) {}, "", "new", {"s"}},
        {"an old file", [](auto &p, auto &) { put(p, "old"); }, "", "new", {"s"}},
        {"a directory at the old fixed temporary name",
         [](auto &p, auto &) {
             put(p, "old");
             mkdir((p + ".tmp").c_str(), 0700);
         },
         "",
         "new",
         {"s", "s.tmp"}},
        {"someone's file at the very name drawn",
         [](auto &p, auto &t) {
             put(p, "old");
             put(t, "theirs");
         },
         "naming a temporary file in ",
         "old",
         {"s", "taken"}},
        {"a directory at the path", [](auto &p, auto &) { mkdir(p.c_str(), 0700); }, "renaming ", "", {"s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        std::string path = d.path + "/s";
        // The row that expects "naming" gets a fixed name, so that its before step can occupy
        // exactly the path writestate is then told to use.
        std::string tmp = c.why.starts_with("naming") ? d.path + "/taken" : tmpname(path);
        c.before(path, tmp);
        std::string why = writestate(path, "new", tmp);
        // For a row with an empty why this prefix check passes on any text, so the next line also
        // requires that both are empty or neither is.
        EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
        EXPECT_EQ(why.empty(), c.why.empty()) << why;
        EXPECT_EQ(slurp(path), c.stays);
        EXPECT_EQ(d.names(), c.names);
        if (c.why.starts_with("naming")) {
            EXPECT_EQ(slurp(tmp), "theirs");
        }
        struct stat st;
        if (c.why.empty()) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // The mask drops the file type bits that st_mode also carries.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

// A name is drawn for each write: beside the file, and never the same twice.
TEST(tmpname, newforeachwrite) {
    std::set<std::string> seen;
    for (int k = 0; k < 1000; ++k) {
        std::string t = tmpname("dir/maze.state");
        EXPECT_TRUE(t.starts_with("dir/maze.state.") && t.ends_with(".tmp")) << t;
        // The sample stands for sixteen characters between the two dots; only the length is
        // compared, not which characters they are.
        EXPECT_EQ(t.size(), std::string("dir/maze.state.0123456789abcdef.tmp").size()) << t;
        seen.insert(t);
    }
    // A set drops duplicates, so one repeated name would leave 999.
    EXPECT_EQ(seen.size(), 1000u);
}
