// Content-defined chunker against vectors from an independent model
// (tests/data/delta/make_chunk_vectors.py), and the chunk index format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patcher_client/engine/local_chunks.hpp"
#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/chunker.hpp"
#include "patcher_client/format/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace patcher::engine;
using namespace patcher::format;
using patcher::test::TempDir;

// Advances the caller's state on each call, so repeated calls with one variable give successive
// values of one stream. Unsigned arithmetic wraps, which the mixing relies on.
std::uint64_t splitmix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Same generator as the model: splitmix64 outputs little-endian, or zeros.
std::vector<std::uint8_t> make_input(const std::string& seed, std::size_t size) {
    std::vector<std::uint8_t> data(size, 0);
    // Must come before the conversion below, since std::stoull throws on text that is no number.
    if (seed == "zero") return data;
    std::uint64_t state = std::stoull(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = splitmix64(state);
        // The second condition cuts the last value short when size is no multiple of 8: for (2 <<
        // 20) - 1 bytes the last round stores 7 bytes and drops the eighth.
        for (std::size_t b = 0; b < 8 && i + b < size; ++b)
            data[i + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    return data;
}

// Offers the chunker the whole remainder each time, so a boundary never depends on how the data
// was split up. This is the reference the streamed and the file-based results are compared with.
// Every returned length must be above zero, or the loop would not advance; empty data gives no
// lengths.
std::vector<std::size_t> cut_all(const std::vector<std::uint8_t>& data, const ChunkParams& params) {
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t length = next_chunk_length(data.data() + at, data.size() - at, params);
        lengths.push_back(length);
        at += length;
    }
    return lengths;
}

// Cuts the same data as cut_all, but hands it over in pieces, so chunks have to be carried across
// calls to feed.
std::vector<std::size_t> cut_streamed(const std::vector<std::uint8_t>& data,
                                      const ChunkParams& params, std::size_t piece) {
    std::vector<std::size_t> lengths;
    std::uint64_t expected_offset = 0;
    // Chunks must arrive in order and without gaps: each has to start where the previous one ended
    // and hold the input's own bytes, so a right length with wrong content still fails.
    const auto sink = [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
        EXPECT_EQ(offset, expected_offset);
        EXPECT_EQ(std::memcmp(bytes, data.data() + offset, size), 0);
        expected_offset += size;
        lengths.push_back(size);
    };
    Chunker chunker(params);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        chunker.feed(data.data() + at, std::min(piece, data.size() - at), sink);
    }
    // The end of the data closes the last chunk, so this has to follow the last feed for the
    // lengths to add up to the whole input.
    chunker.finish(sink);
    return lengths;
}

// One line of the vector file. The digest is that of the generated input, not of a chunk, and
// lengths are the boundaries the model expects.
struct Vector {
    std::string name, seed;
    std::size_t size = 0;
    ChunkParams params;
    std::string sha256;
    std::vector<std::size_t> lengths;
};

std::vector<Vector> load_vectors() {
    std::ifstream in(PATCHER_TEST_DATA_DIR "/delta/chunk_vectors.txt");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, so it serves as a prefix
        // test.
        if (line.empty() || line[0] == '#' || line.rfind("gear ", 0) == 0) continue;
        std::istringstream fields(line);
        Vector v;
        fields >> v.name >> v.seed >> v.size >> v.params.min_size >> v.params.avg_size >>
            v.params.max_size >> v.sha256;
        // The chunk lengths take up the rest of the line, however many there are; the loop ends
        // when no further number can be read.
        for (std::size_t length; fields >> length;) v.lengths.push_back(length);
        vectors.push_back(v);
    }
    return vectors;
}

TEST(Chunker, MatchesTheIndependentModel) {
    const auto vectors = load_vectors();
    // A data file that cannot be opened yields an empty list, and the loop below would then pass
    // without testing anything.
    ASSERT_EQ(vectors.size(), 6u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(valid_chunk_params(v.params));
        const auto data = make_input(v.seed, v.size);
        ASSERT_EQ(sha256_hex({reinterpret_cast<const char*>(data.data()), data.size()}), v.sha256)
            << "input generator differs from the model's";
        EXPECT_EQ(cut_all(data, v.params), v.lengths);
        // Pieces smaller than, near and larger than max_size give the same boundaries.
        for (std::size_t piece :
             {std::size_t{1000}, std::size_t{v.params.max_size - 1}, std::size_t{1} << 20}) {
            EXPECT_EQ(cut_streamed(data, v.params, piece), v.lengths) << "piece " << piece;
        }
    }
}

TEST(Chunker, EditsDisturbOnlyNearbyChunks) {
    const ChunkParams params;
    const auto original = make_input("7", 4 << 20);
    auto edited = original;
    const std::vector<std::uint8_t> inserted(5000, 0xAB);
    edited.insert(edited.begin() + (1 << 20), inserted.begin(), inserted.end());  // insertion
    // The offset counts in the data already lengthened by 5000 bytes, so the deletion begins at
    // byte 3145728 - 5000 = 3140728 of the original.
    edited.erase(edited.begin() + (3 << 20), edited.begin() + (3 << 20) + 777);   // deletion
    const auto digests = [&](const std::vector<std::uint8_t>& data) {
        // A multiset keeps repeated chunks, so its size is the number of chunks and not of
        // distinct contents.
        std::multiset<std::string> set;
        std::size_t at = 0;
        for (std::size_t length : cut_all(data, params)) {
            set.insert(sha256_hex({reinterpret_cast<const char*>(data.data() + at), length}));
            at += length;
        }
        return set;
    };
    const auto before = digests(original);
    const auto after = digests(edited);
    std::size_t shared = 0;
    // Counts a chunk of the edited data once if its digest occurs in the original at all, however
    // often it occurs there.
    for (const auto& digest : after) shared += before.count(digest) ? 1 : 0;
    // About 64 chunks; two edits may each spoil the chunk they fall in and its neighbour.
    EXPECT_GE(shared + 4, after.size());
    // Without a lower bound, a chunker that returned four huge chunks or fewer would pass the
    // check above.
    EXPECT_GT(after.size(), 40u);
}

TEST(Chunker, RejectsUnusableParameters) {
    EXPECT_TRUE(valid_chunk_params(ChunkParams{}));
    EXPECT_FALSE(valid_chunk_params({16384, 65000, 262144}));    // avg not a power of two
    EXPECT_FALSE(valid_chunk_params({32, 64, 1024}));            // min too small
    EXPECT_FALSE(valid_chunk_params({4096, 4096, 4096}));        // nothing between min and max
    // The limit lies below 8 MiB but not below 4 MiB, which the last case of the file index test
    // uses as its maximum.
    EXPECT_FALSE(valid_chunk_params({16384, 65536, 8u << 20}));  // max too large
    EXPECT_FALSE(valid_chunk_params({70000, 65536, 262144}));    // min above avg
}

// Goes through a real file, as index_file takes an open one. The index is returned by value and
// outlives the temporary folder, which goes when the function returns.
ChunkIndex index_of(const std::vector<std::uint8_t>& data, const ChunkParams& params,
                    bool whole_digest = true) {
    TempDir dir;
    const auto path = dir.path() / "f";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::error_code ec;
    const platform::File file = platform::File::open(path, platform::OpenMode::read, ec);
    // ASSERT_TRUE cannot be used here, as it returns without a value and this function has one to
    // return.
    EXPECT_TRUE(file) << ec.message();
    return index_file(file, params, whole_digest);
}

TEST(ChunkIndex, FileIndexAgreesWithTheChunkerAndRoundTrips) {
    // Files are read in blocks of 1 MiB: sizes around a block's end, chunks that straddle one,
    // a file ending exactly on one, and chunks as large as a block.
    const struct {
        const char* seed;
        std::size_t size;
        ChunkParams params;
    } cases[] = {
        {"2", 40000, {64, 256, 1024}},
        {"3", (2u << 20) - 1, ChunkParams{}},
        {"4", 2u << 20, ChunkParams{}},
        {"5", (5u << 20) + 12345, ChunkParams{}},
        {"zero", (4u << 20) + 1, ChunkParams{}},  // only maximum-size cuts
        {"6", 9u << 20, {1u << 20, 2u << 20, 4u << 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto data = make_input(c.seed, c.size);
        // Without the whole-file digest the field has to equal a value-initialised one, while the
        // chunks and their digests must come out the same.
        for (const bool whole : {true, false}) {
            const ChunkIndex index = index_of(data, c.params, whole);
            EXPECT_EQ(index.file_size, data.size());
            EXPECT_EQ(to_hex(index.file_sha256),
                      whole ? sha256_hex({reinterpret_cast<const char*>(data.data()), data.size()})
                            : to_hex({}));
            std::vector<std::size_t> lengths;
            for (const auto& chunk : index.chunks) {
                lengths.push_back(chunk.length);
                // The bytes are looked up by the offset the index gives, so a wrong offset shows
                // as a wrong digest.
                ASSERT_EQ(to_hex(chunk.sha256),
                          sha256_hex({reinterpret_cast<const char*>(data.data() + chunk.offset),
                                      chunk.length}))
                    << "chunk at " << chunk.offset;
            }
            EXPECT_EQ(lengths, cut_all(data, c.params));
        }
    }

    const ChunkParams params{64, 256, 1024};
    const ChunkIndex index = index_of(make_input("2", 40000), params);
    const std::string bytes = write_chunk_index(index);
    EXPECT_EQ(bytes.size(), CHUNK_INDEX_HEADER_SIZE + CHUNK_RECORD_SIZE * index.chunks.size());
    EXPECT_EQ(read_chunk_index(bytes), index);

    // An empty file has no chunks, yet its index must still survive being written and read.
    const ChunkIndex empty = index_of({}, ChunkParams{});
    EXPECT_TRUE(empty.chunks.empty());
    EXPECT_EQ(read_chunk_index(write_chunk_index(empty)), empty);
}

TEST(ChunkIndex, RejectsDamagedIndexes) {
    const ChunkIndex index = index_of(make_input("2", 40000), {64, 256, 1024});
    const std::string good = write_chunk_index(index);
    // Changes one byte in a copy, so each case differs from the good index in a single place.
    auto patched = [&](std::size_t at, std::uint8_t value) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    const std::size_t second = CHUNK_INDEX_HEADER_SIZE + CHUNK_RECORD_SIZE;
    // Numbers are stored low byte first. The average 256 is 0x0100, so a 1 in its low byte makes
    // 257. The file size 40000 is 0x9C40, and clearing its low byte leaves 39936, less than the
    // chunks' sum. A 0x40 in the second byte of the first length makes it at least 16384, above
    // the maximum of 1024. Byte 71 is the top byte of the count, giving a number so large that
    // multiplying it by the record size would overflow 64 bits.
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "not a chunk index"},
        {"magic", patched(0, 'X'), "not a chunk index"},
        {"version", patched(8, 2), "unknown version"},
        {"params", patched(16, 1), "unusable chunking parameters"},  // avg 257
        {"truncated", good.substr(0, good.size() - 1), "does not match its chunk count"},
        {"count", patched(64, 0xFF), "does not match its chunk count"},
        {"huge count", patched(71, 0xFF), "does not match its chunk count"},
        {"gap", patched(second, 1), "is not where the one before ends"},
        {"length", patched(CHUNK_INDEX_HEADER_SIZE + 9, 0x40), "outside the parameters"},
        {"size", patched(24, 0), "do not add up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_chunk_index(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const ChunkIndexError& e) {
            // Checking the message shows that the index was refused for the intended reason and
            // not by some other check.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

TEST(ChunkIndex, HexDigestsParseStrictly) {
    Sha256Digest digest{};
    const std::string text = sha256_hex("abc");
    ASSERT_TRUE(parse_sha256_hex(text, digest));
    EXPECT_EQ(to_hex(digest), text);
    // One digit short: 63 instead of 64.
    EXPECT_FALSE(parse_sha256_hex(text.substr(1), digest));
    std::string upper = text;
    // The digest of "abc" begins with a lower-case b, so this changes only the letter's case and
    // not its value.
    upper[0] = 'B';
    EXPECT_FALSE(parse_sha256_hex(upper, digest));
}

}  // namespace
