/*
 * Checks how a tree of session logs is located, searched and reported, with the layout root,
 * project directory, session directory, log file. The tests go from judging a single file name,
 * through choosing one log in a session directory and settling the root, to listing the sessions
 * and the summary the adapter's probe gives of them. Most build a scratch tree and compare exact
 * results, including the wording shown to users. Root lookup depends on environment variables and
 * the working directory, which belong to the whole process, so these tests must not run at the
 * same time as others in one process.
 */
#include "VEQTandrel/adapters/KRBotArchive.h"

#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/platform/Directory.h"

#include "KRBotFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace veq {

namespace {

using krbottest::Archive;
using krbottest::headerLine;

// The exact text expected when no root is found, both for an explicit root that does not exist and
// for a search through the environment that ends with nothing.
const std::string kNoArchive =
    "未找到 KR Bot 会话存档目录（已试：$VEQ_KRH_SESSIONS_ROOT、$KRH_HOME/sessions、~/.krh/sessions）。"
    "可能未安装 KR Bot，或存档在自定义路径（可用 VEQ_KRH_SESSIONS_ROOT 指定）。";

TEST(KRBotArchive, ReadsLogNames) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> version;
        bool compressed;
    };
    // A name can be a log even if its version cannot be read: "vx", "v", "v+-1", "v 1" and a
    // number too large for 64 bits all count as version 0. One leading sign is accepted, and
    // INT64_MAX is still read exactly. No value at all means the name is no log, and upper and
    // lower case matter.
    const Case cases[] = {
        {"session.jsonl", 0, false},
        {"session.jsonl.zstd", 0, true},
        {"session.v2.jsonl.zstd", 2, true},
        {"session.v10.jsonl", 10, false},
        {"session.v+7.jsonl", 7, false},
        {"session.v-3.jsonl", -3, false},
        {"session.vx.jsonl", 0, false},
        {"session.v.jsonl", 0, false},
        {"session.v+-1.jsonl", 0, false},
        {"session.v 1.jsonl", 0, false},
        {"session.v99999999999999999999.jsonl", 0, false},
        {"session.v9223372036854775807.jsonl", INT64_MAX, false},
        {"sessions.jsonl", std::nullopt, false},
        {"session-old.jsonl", std::nullopt, false},
        {"session.v2.jsonl.ZSTD", std::nullopt, false},
        {"session.v2.json", std::nullopt, false},
        {"Session.jsonl", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = KRBotArchive::parseLogName(c.name);
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        // Both sides are known to agree here, so an empty result was expected and there is nothing
        // to dereference.
        if (!parsed) continue;
        EXPECT_EQ(parsed->version, *c.version);
        EXPECT_EQ(parsed->compressed, c.compressed);
    }
}

TEST(KRBotArchive, ChoosesTheHighestVersionAndPrefersPlainAtEqualVersions) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> chosen;
    };
    // Versions are compared as numbers: as text, "v10" would sort before "v9". The compressed form
    // matters only between equal versions, so a compressed v2 still beats a plain v0.
    const Case cases[] = {
        {"compressed v2 beats plain v0", {"session.jsonl", "session.v2.jsonl.zstd"}, "session.v2.jsonl.zstd"},
        {"plain beats compressed at v3", {"session.v3.jsonl.zstd", "session.v3.jsonl"}, "session.v3.jsonl"},
        {"v10 beats v9", {"session.v9.jsonl", "session.v10.jsonl"}, "session.v10.jsonl"},
        {"vx is version 0", {"session.vx.jsonl", "session.v1.jsonl.zstd"}, "session.v1.jsonl.zstd"},
        {"other names are no logs",
         {"sessions.jsonl", "session-old.jsonl", "session.v2.jsonl.ZSTD", "notes.txt"},
         std::nullopt},
        {"empty directory", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veqtest::ScratchDir dir;
        // Every file holds just "x", even those named .zstd, so the choice has to come from the
        // names and not from the content.
        for (const auto& file : c.files)
            veqtest::writeFile(dir / file, "x");
        const auto chosen = KRBotArchive::pickLatestLog(dir.path());
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (!chosen) continue;
        EXPECT_EQ(chosen->path, dir / *c.chosen);
        EXPECT_EQ(chosen->compressed, c.chosen->ends_with(".zstd"));
    }
}

TEST(KRBotArchive, AmongEqualLogsTheFirstListedWins) {
    veqtest::ScratchDir dir;
    veqtest::writeFile(dir / "session.v2.jsonl", "x");
    // "v02" and "v2" both read as version 2 and both files are plain, which leaves a tie that
    // neither rule can settle.
    veqtest::writeFile(dir / "session.v02.jsonl", "x");
    // The order of a directory listing is up to the file system, so the test asks for the first
    // entry instead of naming it. This relies on an unchanged directory being listed in the same
    // order again.
    const auto first = std::filesystem::directory_iterator(dir.path())->path();
    EXPECT_EQ(KRBotArchive::pickLatestLog(dir.path())->path, first);
}

TEST(KRBotArchive, ResolvesTheRootInItsOrder) {
    veqtest::ScratchDir dir;
    const auto home = dir / "home";
    const auto make = [&](const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        return p.string();
    };
    const auto envRoot = make(dir / "env-root");
    const auto krhHome = make(dir / "krh-home");
    const auto krhSessions = make(dir / "krh-home/sessions");
    const auto homeSessions = make(home / ".krh/sessions");
    const auto homeAlt = make(home / "alt");
    const auto bare = make(dir / "bare");
    // A directory named like this marks its parent as an archive even without a "sessions" child.
    // The next two trees are its counterparts: one holds _no-cwd_ as an ordinary file and still
    // counts, the other holds a directory named "project" and does not.
    make(dir / "bare/--Users-x-p--");
    const auto noCwd = make(dir / "nocwd");
    veqtest::writeFile(dir / "nocwd/_no-cwd_", "");
    const auto plainDir = make(dir / "plain");
    make(dir / "plain/project");
    veqtest::writeFile(dir / "file", "");
    struct Case {
        const char* name;
        std::optional<std::string> explicitRoot;
        std::optional<std::string> sessionsRoot; // VEQ_KRH_SESSIONS_ROOT
        std::optional<std::string> krhHomeValue; // KRH_HOME
        bool homeSessionsExist;
        std::optional<std::string> expected;
    };
    // An explicit root is final: if it is missing or is a file, nothing else is tried. Otherwise
    // the order is VEQ_KRH_SESSIONS_ROOT, KRH_HOME/sessions, ~/.krh/sessions, and last KRH_HOME
    // itself if it looks like an archive. An empty or missing candidate passes on to the next. The
    // "~root" case holds where the root account's home is /root.
    const Case cases[] = {
        {"explicit root alone, even when the environment names one", (dir / "none").string(), envRoot, krhHome, true,
         std::nullopt},
        {"explicit root", bare, envRoot, std::nullopt, true, bare},
        {"explicit file is no root", (dir / "file").string(), std::nullopt, std::nullopt, true, std::nullopt},
        {"VEQ_KRH_SESSIONS_ROOT first", std::nullopt, envRoot, krhHome, true, envRoot},
        {"trailing slashes dropped", std::nullopt, envRoot + "//", std::nullopt, true, envRoot},
        {"empty VEQ_KRH_SESSIONS_ROOT ignored", std::nullopt, "", krhHome, true, krhSessions},
        {"tilde expanded", std::nullopt, "~/alt", std::nullopt, true, homeAlt},
        {"tilde with a user name", std::nullopt, "~root", std::nullopt, false, "/root"},
        {"missing VEQ_KRH_SESSIONS_ROOT falls through", std::nullopt, (dir / "none").string(), krhHome, true,
         krhSessions},
        {"KRH_HOME/sessions", std::nullopt, std::nullopt, krhHome, true, krhSessions},
        {"KRH_HOME is not tilde expanded", std::nullopt, std::nullopt, "~", true, homeSessions},
        {"home .krh/sessions", std::nullopt, std::nullopt, std::nullopt, true, homeSessions},
        {"KRH_HOME with project directories comes after home sessions", std::nullopt, std::nullopt, bare, true,
         homeSessions},
        {"KRH_HOME with project directories", std::nullopt, std::nullopt, bare, false, bare},
        {"KRH_HOME with _no-cwd_ of any type", std::nullopt, std::nullopt, noCwd, false, noCwd},
        {"KRH_HOME without project directories", std::nullopt, std::nullopt, plainDir, false, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up anew for each case, because an earlier case may have created or removed this
        // directory and it takes part in the search.
        if (c.homeSessionsExist)
            std::filesystem::create_directories(homeSessions);
        else
            std::filesystem::remove_all(home / ".krh");
        veqtest::ScopedEnv homeEnv("HOME", home.c_str());
        // A null pointer stands for a case that gives no value, kept apart from the empty string,
        // which has a case of its own.
        veqtest::ScopedEnv sessionsRoot("VEQ_KRH_SESSIONS_ROOT", c.sessionsRoot ? c.sessionsRoot->c_str() : nullptr);
        veqtest::ScopedEnv krhHomeEnv("KRH_HOME", c.krhHomeValue ? c.krhHomeValue->c_str() : nullptr);
        const auto root = KRBotArchive::resolveRoot(
            c.explicitRoot ? std::optional<std::filesystem::path>(*c.explicitRoot) : std::nullopt);
        EXPECT_EQ(root ? std::optional(root->string()) : std::nullopt, c.expected);
    }
}

TEST(KRBotArchive, RelativeRootsAreMadeAbsolute) {
    veqtest::ScratchDir dir;
    std::filesystem::create_directories(dir / "archive/--p--/s");
    veqtest::writeFile(dir / "archive/--p--/s/session.jsonl", headerLine("s") + "\n");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    veqtest::ScopedEnv sessionsRoot("VEQ_KRH_SESSIONS_ROOT", "archive");
    const auto root = KRBotArchive::resolveRoot(std::nullopt);
    const auto candidates = KRBotArchive::discover(*root);
    // Put back before the first assertion: a failing ASSERT leaves the function at once, and later
    // tests would then run inside the scratch directory.
    std::filesystem::current_path(previous);
    EXPECT_EQ(*root, dir / "archive");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_TRUE(candidates[0].logURL.is_absolute());
}

TEST(KRBotArchive, DiscoversSessionsAndPassesOverWhatIsNoSession) {
    Archive archive;
    archive.add("--p--", "s1", "session.jsonl", "x", 1000);
    archive.add("--p--", "s2", "session.v2.jsonl.zstd", "xyz", 2000);
    archive.add("--p--", "no-log", "notes.txt", "x");
    archive.add("--p--", ".hidden-session", "session.jsonl", "x");
    archive.add(".hidden-project", "s3", "session.jsonl", "x");
    archive.add("--q--", "s1", "session.jsonl", "x"); // the same id in another project
    veqtest::writeFile(archive.root() / "loose-file", "x");
    veqtest::writeFile(archive.root() / "--p--" / "session.jsonl", "a log file where a session directory belongs");
    archive.add("--\xFF-bad--", "s4", "session.jsonl", "x"); // not UTF-8: passed over
    archive.add("--p--", "s\xFE", "session.jsonl", "x");     // not UTF-8: passed over
    std::filesystem::create_directories(archive.root() / "--linked-target--/s5");
    veqtest::writeFile(archive.root() / "--linked-target--/s5/session.jsonl", "x");
    // A link to a project directory is followed, so s5 is expected twice, once under each project
    // name.
    std::filesystem::create_directory_symlink(archive.root() / "--linked-target--", archive.root() / "--link--");

    auto candidates = KRBotArchive::discover(archive.root());
    std::vector<std::string> seen;
    for (const auto& c : candidates)
        seen.push_back(c.dirKey + "/" + c.id);
    // Sorted because the order of discovery is not fixed. The five names left also show that
    // hidden projects and sessions, loose files and a directory without a log are passed over.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"--link--/s5", "--linked-target--/s5", "--p--/s1", "--p--/s2", "--q--/s1"}));

    const auto s2 = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.id == "s2"; });
    EXPECT_TRUE(s2->compressed);
    EXPECT_EQ(s2->mtime, 2000);
    // The size is that of the file on disk, the three bytes "xyz", although the name says it is
    // compressed.
    EXPECT_EQ(s2->size, 3);
    EXPECT_EQ(s2->logURL, archive.session("--p--", "s2") / "session.v2.jsonl.zstd");

    // A lookup by id finds the session discovered first.
    const auto first = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.id == "s1"; });
    // The id s1 exists in --p-- and in --q--, so the test takes whichever discover listed first
    // and requires the lookup to agree with it. Ids are matched exactly, which is why "S1" finds
    // nothing.
    EXPECT_EQ(KRBotArchive::findSession(archive.root(), "s1")->dirKey, first->dirKey);
    EXPECT_FALSE(KRBotArchive::findSession(archive.root(), "no-log"));
    EXPECT_FALSE(KRBotArchive::findSession(archive.root(), "S1"));
}

TEST(KRBotArchive, LogWhoseAttributesCannotBeReadIsStillASession) {
    Archive archive;
    std::filesystem::create_directories(archive.session("--p--", "s"));
    // A dangling link has a valid log name, but reading the attributes of its target fails. The
    // session is still listed, with size 0 and a fixed negative time in place of the real one.
    std::filesystem::create_symlink("/no/such/target", archive.session("--p--", "s") / "session.jsonl");
    const auto candidates = KRBotArchive::discover(archive.root());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].mtime, -62135769600);
    EXPECT_EQ(candidates[0].size, 0);
}

TEST(KRBotArchive, ProbeReportsWhatItFound) {
    // This tree has a loose file, a hidden project and a session directory without a log. None of
    // them counts as a session, so the root exists and the probe still reports offline.
    Archive empty;
    veqtest::writeFile(empty.root() / "file", "x");
    std::filesystem::create_directories(empty.root() / ".hidden/s");
    std::filesystem::create_directories(empty.session("--p--", "s"));
    Archive three;
    three.add("--p--", "a", "session.jsonl", headerLine("a") + "\n");
    three.add("--p--", "b", "session.v2.jsonl.zstd", krbottest::zstdFrame(headerLine("b") + "\n"));
    three.add("_no-cwd_", "c", "session.jsonl", headerLine("c") + "\n");
    Archive plain;
    plain.add("--p--", "a", "session.jsonl", headerLine("a") + "\n");
    struct Case {
        const char* name;
        std::filesystem::path root;
        AdapterHealth health;
        std::vector<std::string> capabilities;
        std::string detail;
    };
    // Offline goes with an empty list of capabilities. The part about compression appears only if
    // at least one log is compressed: one of three in the third case, none in the last.
    const Case cases[] = {
        {"no root", "/no/such/dir", AdapterHealth::offline, {}, kNoArchive},
        {"root without sessions",
         empty.root(),
         AdapterHealth::offline,
         {},
         "存档根存在（" + empty.root().string() + "）但没有会话目录"},
        {"sessions, one compressed",
         three.root(),
         AdapterHealth::online,
         {"read", "artifact"},
         "发现 3 个会话（" + three.root().string() + "），事件数按需统计；其中 1 个为 zstd 压缩，解压器：zstd"},
        {"plain sessions only",
         plain.root(),
         AdapterHealth::online,
         {"read", "artifact"},
         "发现 1 个会话（" + plain.root().string() + "），事件数按需统计"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KRBotAdapter adapter(c.root, krbottest::libzstdTier());
        const auto result = adapter.probe();
        EXPECT_EQ(result.health, c.health);
        EXPECT_EQ(result.capabilities, c.capabilities);
        EXPECT_EQ(result.detail, c.detail);
    }
}

TEST(KRBotArchive, ProbeNamesAMissingDecompressor) {
    Archive archive;
    archive.add("--p--", "b", "session.jsonl.zstd", "x");
    ZstdHelper::Config none;
    // All three sources of a decompressor are switched off, so the result does not depend on what
    // is installed on the machine. The log's content "x" is no zstd frame, yet the probe still
    // counts it as compressed, going by its name.
    none.zstdToolPaths = {};
    none.runtimeFromEnvironment = false;
    none.runtimePaths = {};
    KRBotAdapter adapter(archive.root(), std::make_shared<ZstdHelper::Decompressor>(none));
    EXPECT_EQ(adapter.probe().detail,
              "发现 1 个会话（" + archive.root().string() +
                  "），事件数按需统计；其中 1 个为 zstd 压缩，无 zstd 解压器（系统无 zstd CLI、KR Bot "
                  "运行时不可用）");
}

TEST(KRBotArchive, AdapterIdentity) {
    KRBotAdapter adapter(std::nullopt);
    EXPECT_EQ(adapter.id(), "krh");
    EXPECT_EQ(adapter.displayName(), "Kestrune Harness");
    EXPECT_EQ(adapter.sourceDescription(), "官方文档化的本地会话存档（KRH sessions 目录下的 JSONL 日志）");
    // TestMain gives a scratch home without ~/.krh and unsets the variables.
    EXPECT_EQ(adapter.probe().detail, kNoArchive);
    // A missing archive gives an empty list and not an error.
    EXPECT_TRUE(adapter.listSessions(10).empty());
}

} // namespace

namespace {

TEST(KRBotArchive, DirectoryLooksOnlyAtItsOwnChildren) {
    veqtest::ScratchDir dir;
    std::filesystem::create_directories(dir / "a/b");
    veqtest::writeFile(dir / "a/file", "x");
    const auto opened = platform::Directory::open(dir / "a");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->openChild("b"));
    // Only the plain name of a child directory is accepted. "b/.." and "../a" both lead back to
    // the opened directory, which exists, so they must be refused for their form. "file" is a
    // proper name but no directory.
    for (const char* name : {"", ".", "..", "b/..", "../a", "/tmp", "file"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(opened->openChild(name));
    }
    EXPECT_FALSE(opened->childStatus("../a"));
    EXPECT_EQ(opened->childStatus("file")->size, 1);
    // Listing twice gives the same entries.
    EXPECT_EQ(opened->entries()->size(), 2u);
    // The second call must start from the beginning again and not go on where the first one
    // stopped. The count of two, for "b" and "file", also shows that "." and ".." are left out.
    EXPECT_EQ(opened->entries()->size(), 2u);
    EXPECT_FALSE(platform::Directory::open(dir / "a/file"));
}

} // namespace

} // namespace veq
