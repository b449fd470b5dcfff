// Blob lookup by digest and chunked reads, over files made in a scratch directory.

#include "VEQTandrel/server/BlobStore.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"

#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {
namespace {

// Digest as lower-case hex, high half of the byte first: 0xa3 becomes "a3". Tests name a file by
// its content this way, so files that must be told apart need different content.
std::string hexDigest(std::string_view content) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : sha256(veq::bytesOf(content))) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string upper(std::string text) {
    // Taking the character as unsigned matters: std::toupper is undefined for negative values
    // other than EOF, which a plain char above 0x7f may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Lets a test compare a failure as one string of code and message, such as "BAD_PARAMS: 缺少
// sha256"; a success reads "ok" and so matches no expected error.
std::string errorMessage(const veq::Result<boost::json::object>& result) {
    return result.ok() ? std::string("ok") : result.error().description();
}

TEST(BlobStoreTest, HeadFindsAFileByItsDigestInAnyCase) {
    ScratchDir dir;
    writeFile(dir / "root/sub/picture.PNG", "png bytes");
    BlobStore store({dir / "root"});
    for (const auto& digest : {hexDigest("png bytes"), upper(hexDigest("png bytes"))}) {
        auto head = store.head({{"sha256", digest}});
        ASSERT_TRUE(head.ok()) << errorMessage(head);
        // The size is the 9 characters of "png bytes". The type is found from the upper-case
        // extension, while the name keeps its case; the serializer writes the slash as \/.
        EXPECT_EQ(VEQJson::serialize(*head), R"({"size":9,"mime":"image\/png","name":"picture.PNG"})");
    }
}

// The store has no roots, so a lookup could only end in "not found". An absent, empty or
// non-string digest must therefore be caught before the lookup begins.
TEST(BlobStoreTest, MissingDigestComesBeforeNotFound) {
    ScratchDir dir;
    BlobStore none({});
    for (const auto& params :
         {boost::json::object{}, boost::json::object{{"sha256", ""}}, boost::json::object{{"sha256", 5}}}) {
        EXPECT_EQ(errorMessage(none.head(params)), "BAD_PARAMS: 缺少 sha256");
        EXPECT_EQ(errorMessage(none.get(params)), "BAD_PARAMS: 缺少 sha256");
    }
    const auto digest = hexDigest("x");
    EXPECT_EQ(errorMessage(none.head({{"sha256", digest}})), "BAD_PARAMS: 未找到产物: " + digest);
    // Text that cannot be a digest gets no error of its own: it is simply not found, and the
    // message repeats it as sent.
    EXPECT_EQ(errorMessage(none.get({{"sha256", "not-hex"}})), "BAD_PARAMS: 未找到产物: not-hex");
}

// A root with two plain files (a.txt, sub/b.md) beside what must never be served: a log, hidden
// entries, links out of the root to a file and to a directory, links back into the root (to a file
// and to an ancestor, a loop), a FIFO and a name that is not UTF-8.
std::filesystem::path makeHostileRoot(const ScratchDir& dir) {
    const auto root = dir / "root";
    writeFile(root / "a.txt", "a");
    writeFile(root / "sub/b.md", "b");
    // The extension is in capitals so that a case-sensitive test for logs would let it through.
    writeFile(root / "session.JSONL", "log");
    writeFile(root / ".hidden", "hidden");
    writeFile(root / ".git/inside", "in hidden dir");
    writeFile(dir / "outside/secret.txt", "secret");
    writeFile(dir / "outside/deeper/more.txt", "more");
    std::filesystem::create_symlink(dir / "outside/secret.txt", root / "link.txt");
    std::filesystem::create_directory_symlink(dir / "outside", root / "linkdir");
    // A relative link is resolved from its own directory, root/sub, so this one leads to
    // root/a.txt.
    std::filesystem::create_symlink("../a.txt", root / "sub/again.txt");
    // From root/sub, ".." is the root itself: a walk that followed it would come back to sub again
    // and again.
    std::filesystem::create_directory_symlink("..", root / "sub/loop");
    // Opening a FIFO for reading normally blocks until a writer comes, so a walk that opened this
    // one would hang the test.
    EXPECT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // The byte 0xff occurs nowhere in valid UTF-8.
    writeFile(root / "bad\xff name.txt", "latin");
    return root;
}

TEST(BlobStoreTest, NeverServesLogsHiddenEntriesLinksOutOfTheRootSpecialFilesOrNonUtf8Names) {
    ScratchDir dir;
    BlobStore store({makeHostileRoot(dir)});
    // Each forbidden file has content of its own, so a hit would show exactly which rule gave way.
    for (const char* content : {"log", "hidden", "in hidden dir", "secret", "more", "latin"})
        EXPECT_FALSE(store.findBlob(hexDigest(content))) << content;
    // The control: without it, a store that found nothing at all would pass.
    EXPECT_TRUE(store.findBlob(hexDigest("b")));
}

// The three defences against leaving a root are tested one at a time: each test below passes only
// because of its own defence, whatever the other two do.

TEST(BlobStoreTest, TheWalkOffersOnlyRegularFilesAndNeverFollowsALink) {
    ScratchDir dir;
    const auto root = makeHostileRoot(dir);
    // Offered paths are made relative to the resolved root, so the comparison still holds when the
    // scratch directory is itself reached through a link.
    const auto realRoot = std::filesystem::canonical(root);
    std::vector<std::string> offered;
    BlobStore store({root}, [&](const std::filesystem::path& path) {
        offered.push_back(path.lexically_relative(realRoot).string());
    });

    // No file matches this digest, so the walk cannot stop early and has to offer everything it is
    // willing to offer.
    EXPECT_FALSE(store.findBlob(hexDigest("no such content")));
    // Directory order is unspecified, so the list is sorted before comparing. a.txt must appear
    // once, although sub/again.txt and sub/loop lead to it as well.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"a.txt", "sub/b.md"}));
}

// Makes `victim` (below the scratch directory, inside root/) and the file `reached`, lets `swap`
// change the tree when the walk offers the victim, after listing it and before opening it, and
// expects the content the victim's path then leads to never to be served.
void expectSwapNotServed(const char* victim, const char* reached, const std::function<void(const ScratchDir&)>& swap) {
    ScratchDir dir;
    writeFile(dir / victim, "victim");
    writeFile(dir / reached, "never served");
    bool swapped = false;
    BlobStore store({dir / "root"}, [&](const std::filesystem::path& path) {
        // Swaps a single time, at the first offer of the victim's file name; a later offer must
        // not run the swap on a tree that has already changed.
        if (swapped || path.filename() != std::filesystem::path(victim).filename()) return;
        swap(dir);
        swapped = true;
    });

    EXPECT_FALSE(store.findBlob(hexDigest("never served")));
    // Guards against an empty pass: had the walk never offered the victim, nothing would have been
    // swapped and the check above would hold for no reason.
    EXPECT_TRUE(swapped);
    // readFile follows links, so this shows that opening the path naively would have delivered the
    // forbidden content.
    EXPECT_EQ(readFile(dir / victim), "never served") << "the victim's path does lead there";
}

// Two of the targets lie inside the root, so checking that the resolved path stays below it would
// not stop them. The link in the file's own place has to be refused.
TEST(BlobStoreTest, AFileSwappedForALinkAfterTheWalkIsNotOpenedThroughIt) {
    struct Row {
        const char* name;
        const char* target; // below the scratch directory
    } const rows[] = {
        {"a link out of the root", "outside/secret.txt"},
        {"a link to a log inside the root", "root/logs/session.jsonl"},
        {"a link to a hidden file inside the root", "root/.private/key.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectSwapNotServed("root/victim.txt", row.target, [&](const ScratchDir& dir) {
            // The name must be free first, because create_symlink fails on an existing entry.
            std::filesystem::remove(dir / "root/victim.txt");
            std::filesystem::create_symlink(dir / row.target, dir / "root/victim.txt");
        });
    }
}

// Refusing a link as the last part of the path does not help here, since victim.txt is a regular
// file at both ends. What counts is where the opened file really lies.
TEST(BlobStoreTest, ADirectorySwappedForALinkAfterTheWalkCannotLeadOutOfTheRoot) {
    struct Row {
        const char* name;
        const char* linkTarget; // what root/sub becomes a link to
        const char* reached;    // where root/sub/victim.txt then leads, below the scratch directory
    } const rows[] = {
        {"a directory outside", "../outside", "outside/victim.txt"},
        {"a sibling whose name begins with the root's", "../root-sibling", "root-sibling/victim.txt"},
        {"the root's parent", "..", "victim.txt"},
    };
    // Link targets are resolved from root/: "../outside" leads to outside/ beside it, and ".." to
    // the scratch directory. The sibling row catches a plain text comparison, because
    // "root-sibling" starts with "root" without being below it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file itself stays a regular file; a directory above it now leads elsewhere.
        expectSwapNotServed("root/sub/victim.txt", row.reached, [&](const ScratchDir& dir) {
            // Moved rather than deleted, which frees the name sub for the link while the original
            // file goes on existing elsewhere.
            std::filesystem::rename(dir / "root/sub", dir / "moved-away");
            std::filesystem::create_directory_symlink(row.linkTarget, dir / "root/sub");
        });
    }
}

// The counterpart of the swap tests: files are compared with the root's resolved location, so a
// root spelled in a roundabout way must be resolved too, or its own files would be refused.
TEST(BlobStoreTest, ARootNamedThroughALinkOrWithDotDotStillServesItsOwnFiles) {
    ScratchDir dir;
    writeFile(dir / "root/sub/file.txt", "inside");
    std::filesystem::create_directory_symlink(dir / "root", dir / "alias");
    // This directory must exist, because the system looks up elsewhere before it steps back out
    // through "..".
    std::filesystem::create_directories(dir / "elsewhere");
    for (const auto& root : {dir / "alias", dir / "elsewhere/../root", dir / "root/sub/.."}) {
        BlobStore store({root});
        EXPECT_TRUE(store.findBlob(hexDigest("inside"))) << root;
    }
}

// Roots are searched in the order given, and the differing file names show which one answered. The
// missing directory in front must be passed over without ending the search.
TEST(BlobStoreTest, TheFirstRootWinsForEqualContent) {
    ScratchDir dir;
    writeFile(dir / "a/first.txt", "same");
    writeFile(dir / "b/second.md", "same");
    BlobStore store({dir / "missing", dir / "a", dir / "b"});
    auto found = store.findBlob(hexDigest("same"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path.filename(), "first.txt");
}

TEST(BlobStoreTest, GetReadsChunksAndOnlyEndOfFileClaimsEof) {
    ScratchDir dir;
    // One full chunk plus 100 bytes, so a read from the start stops short of the end and the next
    // one is a short last chunk.
    std::string content(BlobStore::kMaxChunkBytes + 100, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, so a chunk read from a
    // slightly wrong offset cannot look right.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    writeFile(dir / "root/blob.bin", content);
    BlobStore store({dir / "root"});
    // Sent in capitals to check that the reply returns the digest as the caller wrote it, not in a
    // normalized form.
    const auto digest = upper(hexDigest(content));
    struct Case {
        boost::json::object extra;
        // The values the reply must report after correction: offset -10 becomes 0, len 0 becomes
        // 1, len 1000000 is cut to kMaxChunkBytes, and values of the wrong type count as absent.
        // The largest 64-bit offset is there because adding a length to it would overflow.
        std::int64_t offset, length;
        // True when the chunk reaches the end of the file, which includes an empty chunk past it;
        // a chunk that is short because the caller asked for little is not the end.
        bool eof;
    } cases[] = {
        {{}, 0, BlobStore::kMaxChunkBytes, false},
        {{{"offset", BlobStore::kMaxChunkBytes}}, BlobStore::kMaxChunkBytes, 100, true},
        {{{"offset", 1 << 30}}, 1 << 30, 0, true},
        {{{"offset", std::numeric_limits<std::int64_t>::max()}}, std::numeric_limits<std::int64_t>::max(), 0, true},
        {{{"len", 0}}, 0, 1, false},
        {{{"len", 1000000}}, 0, BlobStore::kMaxChunkBytes, false},
        {{{"offset", -10}, {"len", 5}}, 0, 5, false},
        {{{"offset", "7"}, {"len", true}}, 0, BlobStore::kMaxChunkBytes, false}};
    for (auto& c : cases) {
        // A copy, so that the failure messages below print the case's own parameters without the
        // digest.
        auto params = c.extra;
        params["sha256"] = digest;
        auto chunk = store.get(params);
        ASSERT_TRUE(chunk.ok()) << errorMessage(chunk);
        EXPECT_EQ((*chunk)["sha256"].as_string(), digest);
        EXPECT_EQ((*chunk)["offset"].as_int64(), c.offset);
        EXPECT_EQ((*chunk)["len"].as_int64(), c.length) << VEQJson::serialize(c.extra);
        EXPECT_EQ((*chunk)["eof"].as_bool(), c.eof) << VEQJson::serialize(c.extra);
        const auto data = Base64::decode((*chunk)["data_b64"].as_string());
        ASSERT_TRUE(data);
        // substr throws when the start lies beyond the text, so offsets past the end are pulled
        // back to it and the expected data is then empty.
        const auto start =
            static_cast<std::size_t>(std::min<std::int64_t>(c.offset, static_cast<std::int64_t>(content.size())));
        EXPECT_EQ(veq::textOf(*data), std::string_view(content).substr(start, static_cast<std::size_t>(c.length)));
    }
}

// The extension comes without its dot and in any case. One that is not in the table, here htm or
// an empty one, falls back to application/octet-stream.
TEST(BlobStoreTest, MimeTypes) {
    const std::pair<const char*, const char*> cases[] = {{"PNG", "image/png"},
                                                         {"jpg", "image/jpeg"},
                                                         {"JPEG", "image/jpeg"},
                                                         {"gif", "image/gif"},
                                                         {"pdf", "application/pdf"},
                                                         {"txt", "text/plain"},
                                                         {"md", "text/plain"},
                                                         {"log", "text/plain"},
                                                         {"json", "application/json"},
                                                         {"html", "text/html"},
                                                         {"htm", "application/octet-stream"},
                                                         {"", "application/octet-stream"}};
    for (const auto& [ext, mime] : cases)
        EXPECT_EQ(BlobStore::mimeType(ext), mime) << ext;
}

} // namespace
} // namespace veqtest

} // namespace veq
