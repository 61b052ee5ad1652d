/*
 * Checks that a ZIP archive planned in advance and then read by offset is correct, repeatable and
 * resumable. The parameterised tests write a small folder, scan it into a catalog, plan a layout
 * from the scanned entries and let a reader produce bytes from that layout and the folder's
 * descriptor. The order matters: entries are looked up in the latest scan, so a file must be
 * written and rescanned before it is planned. The later tests plan from hand-made catalog entries,
 * which reaches the ZIP64 limits without large files, and inspect header fields at their byte
 * offsets.
 */
#include "patch_server/bundle_zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/patch_server/zip_check.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

using patcher::test::random_bytes;

namespace fs = std::filesystem;
using test::read_zip;
using test::ZipMember;

// The text repeats after 977 lines, so it deflates well. The final cut may fall inside a line,
// which makes a shorter result a prefix of a longer one.
std::string compressible(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line % 977) + " of the client\n";
    text.resize(size);
    return text;
}

// The bytes collected so far serve as the next offset, so short reads are fine and the reader is
// asked for strictly consecutive ranges. A read of 0 bytes means the end.
std::string read_all(BundleReader& reader, std::size_t piece) {
    std::string bytes;
    std::vector<unsigned char> buffer(piece);
    for (;;) {
        const std::size_t n = reader.read(bytes.size(), buffer.data(), buffer.size());
        if (n == 0) break;
        bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return bytes;
}

struct BundleCase {
    const char* name;
    Compression compression;
    bool always_zip64;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const BundleCase& c) {
    return out << c.name;
}

class BundleZip : public testing::TestWithParam<BundleCase> {
  protected:
    BundleZip() {
        // Member order is the request's order, not the folder's.
        members_ = {
            {"Data/text.txt", compressible(700'000)},      // deflates well, spans many pieces
            {"Data/noise.bin", random_bytes(300'000, 7)},  // does not shrink: stays stored
            {"empty.dat", ""},
            {"My Folder/\xc3\xa9t\xc3\xa9.txt", compressible(3000)},
            {"a.txt", "a"},
        };
        // The files must exist before the catalog scans the folder below.
        for (const auto& m : members_) dir_.write(m.name, m.content);
        catalog_ = std::make_unique<FolderCatalog>(dir_.path(), GetParam().compression, nullptr);
        scanned_ = catalog_->rescan();
    }

    // The entry pointers lead into scanned_, which keeps the snapshot alive. Each call plans
    // afresh, so two calls also show whether planning gives the same layout twice.
    std::shared_ptr<const BundleLayout> plan() const {
        std::vector<const CatalogEntry*> files;
        for (const auto& m : members_) files.push_back(scanned_->find(m.name));
        return std::make_shared<const BundleLayout>(
            plan_bundle(files, GetParam().compression, GetParam().always_zip64));
    }

    test::TempDir dir_;
    std::vector<ZipMember> members_;
    std::unique_ptr<FolderCatalog> catalog_;
    std::shared_ptr<const Catalog> scanned_;
};

TEST_P(BundleZip, ReadsBackAsTheFilesInRequestOrder) {
    const auto layout = plan();
    BundleReader reader(layout, catalog_->root_fd());
    const std::string bytes = read_all(reader, 65536);
    EXPECT_EQ(bytes.size(), layout->total_size);
    // Both of libarchive's readers: central directory (as the client) and local headers.
    EXPECT_EQ(read_zip(bytes, /*seekable=*/true), members_);
    EXPECT_EQ(read_zip(bytes, /*seekable=*/false), members_);

    if (GetParam().compression == Compression::deflate) {
        EXPECT_EQ(layout->members[0].method, ZIP_DEFLATED);
        // For the 700,000 bytes of text this means fewer than 140,000 deflated bytes.
        EXPECT_LT(layout->members[0].data_size, layout->members[0].size / 5);
        EXPECT_EQ(layout->members[1].method, ZIP_STORED);
    } else {
        for (const auto& m : layout->members) EXPECT_EQ(m.method, ZIP_STORED);
    }
}

TEST_P(BundleZip, SameRequestSameBytesAndAnyRangeEqualsThatSliceOfTheWhole) {
    const auto layout = plan();
    BundleReader first(layout, catalog_->root_fd());
    const std::string whole = read_all(first, 1 << 20);
    // A new plan and an odd piece size put the read boundaries elsewhere than in the first pass,
    // so the bytes may depend on neither.
    BundleReader second(plan(), catalog_->root_fd());
    ASSERT_EQ(read_all(second, 4093), whole);

    // Offsets in headers, in stored and deflated data, in the central directory and the end
    // records, visited backwards so deflated members must be produced again from their start.
    std::vector<std::uint64_t> offsets = {0,
                                          1,
                                          29,
                                          30,
                                          whole.size() - 1,
                                          whole.size() - 22,
                                          layout->central_start,
                                          layout->central_start + 3};
    for (const auto& m : layout->members) {
        // The fixed part of a local header is 30 bytes, so 31 is the second byte of the name. The
        // next offset aims at the middle of the data; it leaves out any extra field, which only
        // moves the point earlier, and any offset is valid here.
        offsets.push_back(m.local_offset + 31);
        offsets.push_back(m.local_offset + 30 + m.name.size() + m.data_size / 2);
    }
    // Sorting through reverse iterators gives descending order.
    std::sort(offsets.rbegin(), offsets.rend());
    BundleReader seeking(layout, catalog_->root_fd());
    for (const std::uint64_t offset : offsets) {
        // A read at or past the end returns 0 bytes, which the assertion below would take for a
        // failure.
        if (offset >= whole.size()) continue;
        std::vector<unsigned char> buffer(5000);
        const std::size_t n = seeking.read(offset, buffer.data(), buffer.size());
        ASSERT_GT(n, 0u) << offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), n),
                  whole.substr(offset, n))
            << offset;
        // A resumed transfer: a fresh reader from this offset to the end gives the tail.
        BundleReader resumed(layout, catalog_->root_fd());
        std::string tail;
        for (std::uint64_t at = offset;;) {
            const std::size_t got = resumed.read(at, buffer.data(), buffer.size());
            if (got == 0) break;
            tail.append(reinterpret_cast<const char*>(buffer.data()), got);
            at += got;
        }
        EXPECT_EQ(tail, whole.substr(offset)) << offset;
    }
}

TEST_P(BundleZip, RefusesToServeAFileThatChangedAfterPlanning) {
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    // The rewritten file keeps its length: 699,999 bytes plus one "!" make 700,000, so comparing
    // sizes can't reveal it. The grown file begins with the same 700,000 bytes as the planned one,
    // so the planned range alone looks unchanged.
    const Change changes[] = {
        {"rewritten",
         [](const fs::path& f) { test::write_file(f, compressible(700'000 - 1) + "!"); }},
        {"grown", [](const fs::path& f) { test::write_file(f, compressible(800'000)); }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // The previous round left the file altered or missing, so it is restored and rescanned
        // before planning; only then does the change make the plan stale.
        test::write_file(dir_.path() / "Data/text.txt", members_[0].content);
        scanned_ = catalog_->rescan();
        const auto layout = plan();
        change.apply(dir_.path() / "Data/text.txt");
        BundleReader reader(layout, catalog_->root_fd());
        EXPECT_THROW(read_all(reader, 65536), BundleSourceChanged);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BundleZip,
                         testing::Values(BundleCase{"store", Compression::store, false},
                                         BundleCase{"deflate", Compression::deflate, false},
                                         BundleCase{"store_zip64", Compression::store, true},
                                         BundleCase{"deflate_zip64", Compression::deflate, true}),
                         [](const testing::TestParamInfo<BundleCase>& info) {
                             // The name becomes the test's suffix, so it must be unique and hold
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Reads a little-endian field from its highest byte down: 2D 00 with width 2 gives 0, then 45. The
// cast stops bytes from 0x80 up from being sign-extended, and at() throws if the field runs past
// the end.
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// Layouts past the 32-bit limits, built from metadata alone (no 4 GiB file needed).
TEST(BundleZip64, SizesAndOffsetsPastFourGibibytesUseZip64Records) {
    CatalogEntry huge{"huge.bin", {}, std::string(64, '0'), 0x12345678, std::nullopt, {}, {}};
    // 5 GiB is 5,368,709,120, above the 32-bit maximum of 4,294,967,295.
    huge.identity.size = 5ull << 30;
    CatalogEntry small{"small.txt", {}, std::string(64, '0'), 0x9abcdef0, std::nullopt, {}, {}};
    small.identity.size = 10;
    const BundleLayout layout = plan_bundle({&huge, &small}, Compression::store);
    ASSERT_EQ(layout.members.size(), 2u);

    // Local header of the huge member: 0xFFFFFFFF sizes and a ZIP64 extra with both sizes.
    const std::string local = local_header_bytes(layout, layout.members[0]);
    EXPECT_EQ(le(local, 4, 2), 45u);           // version needed
    EXPECT_EQ(le(local, 18, 4), 0xFFFFFFFFu);  // compressed size
    EXPECT_EQ(le(local, 22, 4), 0xFFFFFFFFu);  // size
    EXPECT_EQ(le(local, 28, 2), 20u);          // extra length
    // The extra follows 30 fixed bytes and the 8 of "huge.bin". Its tag and length take 4 bytes,
    // then come two 8-byte sizes, 20 in all.
    EXPECT_EQ(le(local, 30 + 8, 2), 1u);       // ZIP64 tag
    EXPECT_EQ(le(local, 30 + 8 + 4, 8), 5ull << 30);
    EXPECT_EQ(le(local, 30 + 8 + 12, 8), 5ull << 30);

    // The small member lies past 4 GiB: plain local header, offset in its central ZIP64 extra.
    const BundleMember& second = layout.members[1];
    EXPECT_EQ(second.local_offset, 30u + 8 + 20 + (5ull << 30));
    EXPECT_EQ(local_header_bytes(layout, second).size(), 30u + 9);
    const std::string central = central_header_bytes(layout, second);
    EXPECT_EQ(le(central, 20, 4), 10u);
    EXPECT_EQ(le(central, 42, 4), 0xFFFFFFFFu);  // offset moved to the extra
    EXPECT_EQ(le(central, 30, 2), 12u);          // extra: tag, length, one 8-byte offset
    // The extra starts after 46 fixed bytes and the 9-byte name; the offset follows its tag and
    // length. The sizes fit in 32 bits, so they are not repeated here.
    EXPECT_EQ(le(central, 46 + 9 + 4, 8), second.local_offset);

    // The central directory starts past 4 GiB: ZIP64 end record and locator precede the end.
    EXPECT_TRUE(layout.zip64_end);
    const std::string end = end_records_bytes(layout);
    // In order: the ZIP64 end record (56), its locator (20) and the classic end record (22), hence
    // the offsets 56 and 76 below.
    ASSERT_EQ(end.size(), 56u + 20 + 22);
    EXPECT_EQ(le(end, 0, 4), 0x06064b50u);
    EXPECT_EQ(le(end, 48, 8), layout.central_start);
    EXPECT_EQ(le(end, 56, 4), 0x07064b50u);
    // The locator points back to the ZIP64 end record, which is how a reader starting from the end
    // finds it.
    EXPECT_EQ(le(end, 56 + 8, 8), layout.end_start);
    EXPECT_EQ(le(end, 76, 4), 0x06054b50u);
    EXPECT_EQ(le(end, 76 + 16, 4), 0xFFFFFFFFu);
    EXPECT_EQ(layout.total_size, layout.end_start + end.size());
}

TEST(BundleZip64, EmptyBundleOpensInBothReaders) {
    const auto layout = std::make_shared<const BundleLayout>(plan_bundle({}, Compression::store));
    // With no members there is no file to open, so an invalid descriptor will do.
    BundleReader reader(layout, -1);
    const std::string bytes = read_all(reader, 4096);
    EXPECT_EQ(bytes.size(), 56u + 20 + 22);
    EXPECT_TRUE(read_zip(bytes, true).empty());
    EXPECT_TRUE(read_zip(bytes, false).empty());
}

TEST(BundleZip64, MoreThan65534MembersReadBackThroughTheZip64End) {
    // Empty members need no file, so the whole archive comes from the layout alone.
    std::vector<CatalogEntry> entries(70'000);
    std::vector<const CatalogEntry*> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].path = "f/" + std::to_string(i);
        // Zero is the CRC-32 of empty content, which a reader may verify.
        entries[i].crc32 = 0;
        files.push_back(&entries[i]);
    }
    const auto layout =
        std::make_shared<const BundleLayout>(plan_bundle(files, Compression::store));
    EXPECT_TRUE(layout->zip64_end);
    BundleReader reader(layout, -1);
    const std::string bytes = read_all(reader, 1 << 20);
    const std::string end = bytes.substr(bytes.size() - 22);
    // The 16-bit member count can't hold 70,000, so it carries the marker 0xFFFF that sends
    // readers to the ZIP64 record. A truncated count would read 4,464.
    EXPECT_EQ(le(end, 8, 2), 0xFFFFu);
    const auto members = read_zip(bytes, true);
    ASSERT_EQ(members.size(), 70'000u);
    EXPECT_EQ(members.back().name, "f/69999");
}

}  // namespace
}  // namespace patcher::server
