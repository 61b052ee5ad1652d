/*
 * Fixes where each byte of a zip archive falls before any is written, then produces those bytes on
 * demand from the source files. plan_bundle turns catalog entries into sizes and offsets with the
 * header-size helpers, and the three *_bytes functions must later emit exactly the lengths those
 * helpers promised. BundleReader::read maps an archive offset to the end records, a header or
 * member data, and opens a source file only for data. The reader keeps one header, one open file
 * and one deflate stream between calls, so reading forward is cheap and one reader cannot serve
 * two threads at once.
 */
#include "patch_server/bundle_zip.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace patcher::server {

namespace {

// Record signatures and sizes from the zip application note (APPNOTE 6.3.x, 4.3).
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint64_t LOCAL_FIXED = 30;
constexpr std::uint64_t CENTRAL_FIXED = 46;
constexpr std::uint64_t END_SIZE = 22;
constexpr std::uint64_t ZIP64_END_SIZE = 56;
constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::uint16_t ZIP64_EXTRA_TAG = 0x0001;

// These maxima double as the markers for "the real value is in a ZIP64 record", so a value equal
// to the maximum cannot be written plainly; that is why the size, offset and count tests use >=
// and not >.
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::uint16_t MAX16 = 0xFFFF;
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
constexpr std::uint16_t DOS_TIME = 0;                        // 00:00:00
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t MADE_BY_UNIX = 3 << 8;
// Unix mode in the upper half: a regular file, rw-r--r--, or rwxr-xr-x for an executable.
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0100644u << 16;
constexpr std::uint32_t EXECUTABLE_ATTRIBUTES = 0100755u << 16;
constexpr std::uint16_t VERSION_PLAIN = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;

constexpr std::size_t INPUT_SIZE = 1 << 18;
constexpr std::size_t OUTPUT_SIZE = 1 << 18;

// One oversized value moves both sizes to ZIP64, because the local extra field holds the pair. A
// size of 4294967294 still fits the plain field; 4294967295 does not.
bool local_needs_zip64(const BundleLayout& layout, const BundleMember& m) {
    return layout.always_zip64 || m.size >= MAX32 || m.data_size >= MAX32;
}

// Unlike in the local header, the fields move to the ZIP64 extra one by one, so header size and
// header bytes must both be derived from the same flags.
struct CentralZip64 {
    bool size = false;
    bool data_size = false;
    bool offset = false;
    bool any() const { return size || data_size || offset; }
    // Four bytes of tag and length plus eight per field: an offset alone gives 12, all three give
    // 28. With no field the extra is left out altogether, hence 0 and not 4.
    std::uint64_t extra_length() const {
        const std::uint64_t fields = (size ? 8 : 0) + (data_size ? 8 : 0) + (offset ? 8 : 0);
        return fields ? 4 + fields : 0;
    }
};

// Reads local_offset, so that must be set first. A small member starting beyond 4 GiB needs only
// the offset here, while its local header stays plain.
CentralZip64 central_zip64(const BundleLayout& layout, const BundleMember& m) {
    const bool all = layout.always_zip64;
    return CentralZip64{all || m.size >= MAX32, all || m.data_size >= MAX32,
                        all || m.local_offset >= MAX32};
}

// Must equal the length of local_header_bytes, or every later offset shifts. The 20 is tag and
// length (2 + 2) plus two 8-byte sizes.
std::uint64_t local_header_size(const BundleLayout& layout, const BundleMember& m) {
    return LOCAL_FIXED + m.name.size() + (local_needs_zip64(layout, m) ? 20 : 0);
}

std::uint64_t central_header_size(const BundleLayout& layout, const BundleMember& m) {
    return CENTRAL_FIXED + m.name.size() + central_zip64(layout, m).extra_length();
}

// Appends integers in little-endian order whatever the host's order, so u16(20) gives the bytes 14
// 00 in hex. Higher bits are dropped silently: callers must put the marker in place of a value too
// wide for its field.
class Bytes {
  public:
    explicit Bytes(std::size_t reserve) { text_.reserve(reserve); }
    void u16(std::uint64_t v) {
        for (int i = 0; i < 2; ++i) text_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u32(std::uint64_t v) {
        for (int i = 0; i < 4; ++i) text_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) text_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void text(const std::string& s) { text_ += s; }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// Copies what is left of bytes after from, up to capacity, and returns the count. The early return
// also keeps the unsigned subtraction below it from wrapping.
std::size_t copy_slice(const std::string& bytes, std::uint64_t from, unsigned char* out,
                       std::size_t capacity) {
    if (from >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(capacity, bytes.size() - from);
    std::memcpy(out, bytes.data() + from, n);
    return n;
}

}  // namespace

// Works in two passes, since the central directory can start only once the last member's data has
// been placed. One stored 10-byte member named "a.txt" gets a 35-byte local header, so
// central_start is 45; its 51-byte central header puts end_start at 96, and the 22-byte end record
// makes total_size 118.
BundleLayout plan_bundle(const std::vector<const CatalogEntry*>& files, Compression compression,
                         bool always_zip64) {
    BundleLayout layout;
    layout.always_zip64 = always_zip64;
    layout.members.reserve(files.size());
    std::uint64_t offset = 0;
    for (const CatalogEntry* entry : files) {
        BundleMember m;
        m.name = entry->path;
        m.identity = entry->identity;
        m.size = entry->identity.size;
        m.crc32 = entry->crc32;
        m.data_size = m.size;
        // An equal deflated size keeps the member stored. Only method and data_size change here;
        // size and crc32 go on describing the uncompressed file.
        if (compression == Compression::deflate && entry->deflated_size &&
            *entry->deflated_size < m.size) {
            m.method = ZIP_DEFLATED;
            m.data_size = *entry->deflated_size;
        }
        m.local_offset = offset;
        offset += local_header_size(layout, m) + m.data_size;
        layout.members.push_back(std::move(m));
    }
    layout.central_start = offset;
    for (BundleMember& m : layout.members) {
        m.central_offset = offset;
        offset += central_header_size(layout, m);
    }
    layout.central_size = offset - layout.central_start;
    layout.end_start = offset;
    // An empty bundle gets them too: libarchive's seekable zip reader (3.6) refuses an archive
    // that is nothing but the 22-byte end record, and accepts it with the ZIP64 end records.
    layout.zip64_end = always_zip64 || layout.members.empty() || layout.members.size() >= MAX16 ||
                       layout.central_size >= MAX32 || layout.central_start >= MAX32;
    // The end records take 22 bytes, or 22 + 56 + 20 = 98 with ZIP64, which is also the whole
    // length of an empty bundle.
    layout.total_size =
        offset + END_SIZE + (layout.zip64_end ? ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE : 0);
    return layout;
}

std::string local_header_bytes(const BundleLayout& layout, const BundleMember& m) {
    const bool zip64 = local_needs_zip64(layout, m);
    Bytes b(static_cast<std::size_t>(local_header_size(layout, m)));
    b.u32(LOCAL_SIGNATURE);
    b.u16(zip64 ? VERSION_ZIP64 : VERSION_PLAIN);
    b.u16(FLAG_UTF8);
    b.u16(m.method);
    b.u16(DOS_TIME);
    b.u16(DOS_DATE);
    b.u32(m.crc32);
    // Compressed size comes first here, the reverse of the order in the ZIP64 extra below. Both
    // fields take the marker together even if one value would fit.
    b.u32(zip64 ? MAX32 : m.data_size);
    b.u32(zip64 ? MAX32 : m.size);
    b.u16(m.name.size());
    b.u16(zip64 ? 20 : 0);
    b.text(m.name);
    if (zip64) {
        // The local ZIP64 extra holds both sizes, original first (APPNOTE 4.5.3).
        b.u16(ZIP64_EXTRA_TAG);
        // The length counts the two sizes only, not the four bytes of tag and length.
        b.u16(16);
        b.u64(m.size);
        b.u64(m.data_size);
    }
    return b.take();
}

std::string central_header_bytes(const BundleLayout& layout, const BundleMember& m) {
    const CentralZip64 z = central_zip64(layout, m);
    // Can differ from the version in the same member's local header, when only the offset needs
    // ZIP64.
    const std::uint16_t version = z.any() ? VERSION_ZIP64 : VERSION_PLAIN;
    Bytes b(static_cast<std::size_t>(central_header_size(layout, m)));
    b.u32(CENTRAL_SIGNATURE);
    b.u16(MADE_BY_UNIX | version);
    b.u16(version);
    b.u16(FLAG_UTF8);
    b.u16(m.method);
    b.u16(DOS_TIME);
    b.u16(DOS_DATE);
    b.u32(m.crc32);
    b.u32(z.data_size ? MAX32 : m.data_size);
    b.u32(z.size ? MAX32 : m.size);
    b.u16(m.name.size());
    b.u16(z.extra_length());
    b.u16(0);  // comment length
    b.u16(0);  // disk number start
    b.u16(0);  // internal attributes
    b.u32(m.identity.executable ? EXECUTABLE_ATTRIBUTES : EXTERNAL_ATTRIBUTES);
    b.u32(z.offset ? MAX32 : m.local_offset);
    b.text(m.name);
    if (z.any()) {
        // Only the fields set to 0xFFFFFFFF above, in this fixed order (APPNOTE 4.5.3).
        b.u16(ZIP64_EXTRA_TAG);
        // extra_length() includes tag and length, which this field must not count: 28 becomes 24.
        b.u16(z.extra_length() - 4);
        if (z.size) b.u64(m.size);
        if (z.data_size) b.u64(m.data_size);
        if (z.offset) b.u64(m.local_offset);
    }
    return b.take();
}

// Writes the ZIP64 end record, its locator and the plain end record in that order, or the plain
// one alone. The plain record comes last in both cases.
std::string end_records_bytes(const BundleLayout& layout) {
    const std::uint64_t count = layout.members.size();
    Bytes b(static_cast<std::size_t>(layout.total_size - layout.end_start));
    if (layout.zip64_end) {
        b.u32(ZIP64_END_SIGNATURE);
        // The record's size leaves out its own signature and this 8-byte field: 56 - 12 = 44.
        b.u64(ZIP64_END_SIZE - 12);  // size of the rest of this record
        b.u16(MADE_BY_UNIX | VERSION_ZIP64);
        b.u16(VERSION_ZIP64);
        b.u32(0);  // this disk
        b.u32(0);  // disk with the central directory
        b.u64(count);
        b.u64(count);
        b.u64(layout.central_size);
        b.u64(layout.central_start);
        b.u32(ZIP64_LOCATOR_SIGNATURE);
        b.u32(0);
        b.u64(layout.end_start);  // where the ZIP64 end record starts
        b.u32(1);                 // total disks
    }
    b.u32(END_SIGNATURE);
    b.u16(0);
    b.u16(0);
    // Clamping turns a count of 70000 into the marker 65535 but keeps a small count as it is when
    // ZIP64 was merely forced. Without zip64_end, plan_bundle has already ensured that the values
    // fit.
    b.u16(layout.zip64_end ? std::min<std::uint64_t>(count, MAX16) : count);
    b.u16(layout.zip64_end ? std::min<std::uint64_t>(count, MAX16) : count);
    b.u32(layout.zip64_end ? std::min<std::uint64_t>(layout.central_size, MAX32)
                           : layout.central_size);
    b.u32(layout.zip64_end ? std::min<std::uint64_t>(layout.central_start, MAX32)
                           : layout.central_start);
    b.u16(0);  // comment length
    return b.take();
}

// Opens nothing yet. The descriptor is held as a plain int and not closed here, so the caller must
// keep it open while the reader is used.
BundleReader::BundleReader(std::shared_ptr<const BundleLayout> layout, int root_fd)
    : layout_(std::move(layout)), root_fd_(root_fd) {}

// One call stays within a single header, one member's data or the end records, so it may return
// less than capacity; callers advance offset by the result and call again. In a bundle whose only
// member has a 35-byte local header and 10 bytes of data, offset 40 lies 5 bytes into the data and
// at most 5 bytes come back.
std::size_t BundleReader::read(std::uint64_t offset, unsigned char* out, std::size_t capacity) {
    const BundleLayout& layout = *layout_;
    if (capacity == 0 || offset >= layout.total_size) return 0;

    if (offset >= layout.end_start) {
        return copy_slice(end_records_bytes(layout), offset - layout.end_start, out, capacity);
    }

    // Members are not empty from here on: in an empty bundle end_start is 0, so the branch above
    // has taken every offset. Both local and central offsets rise from member to member, which the
    // binary search relies on.
    const bool central = offset >= layout.central_start;
    const auto& members = layout.members;
    // The last member whose record starts at or before offset.
    const auto it = std::upper_bound(members.begin(), members.end(), offset,
                                     [central](std::uint64_t o, const BundleMember& m) {
                                         return o < (central ? m.central_offset : m.local_offset);
                                     });
    // The first member's record starts at 0, or at central_start for the directory, so the search
    // never yields begin() and the subtraction cannot wrap.
    const auto index = static_cast<std::size_t>(std::distance(members.begin(), it) - 1);
    const BundleMember& m = members[index];

    // The header is needed even for a read inside the data, as its length tells where the data
    // begins. Caching it avoids a rebuild on each call for the same member.
    if (header_member_ != index || header_is_central_ != central) {
        header_ = central ? central_header_bytes(layout, m) : local_header_bytes(layout, m);
        header_member_ = index;
        header_is_central_ = central;
    }
    const std::uint64_t start = central ? m.central_offset : m.local_offset;
    if (offset - start < header_.size()) {
        return copy_slice(header_, offset - start, out, capacity);
    }
    // Past a central header there is always the next one (or the end records).
    const std::uint64_t in_data = offset - start - header_.size();
    // The cap stops the read at the member's end, where the next header or the central directory
    // begins.
    return read_data(
        index, in_data, out,
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, m.data_size - in_data)));
}

void BundleReader::open_member(std::size_t index) {
    const BundleMember& m = layout_->members[index];
    // Cleared first, so that a failed open leaves no member marked as open while file_ has already
    // been replaced.
    open_index_.reset();
    file_ = open_below(root_fd_, m.name);
    if (!file_) throw BundleSourceChanged("bundle member is gone: " + m.name);
    // Must be set before check_unchanged, which finds the member through it.
    open_index_ = index;
    check_unchanged();
    // The deflater and its buffers are reused across members, so every counter has to return to
    // zero along with the stream. Stored members use none of this state.
    if (m.method == ZIP_DEFLATED) {
        if (!deflater_) deflater_ = std::make_unique<RawDeflater>();
        deflater_->reset();
        input_.resize(INPUT_SIZE);
        pending_.resize(OUTPUT_SIZE);
        input_pos_ = input_size_ = 0;
        input_offset_ = 0;
        input_end_ = false;
        pending_size_ = 0;
        produced_ = 0;
    }
}

// Compares the open descriptor, not the path, with the identity recorded in the layout. Requires
// open_index_ to be set.
void BundleReader::check_unchanged() const {
    const BundleMember& m = layout_->members[*open_index_];
    if (identity_of(file_.get()) != m.identity) {
        throw BundleSourceChanged("bundle member changed while it was served: " + m.name);
    }
}

// The caller must keep capacity within the member's remaining data. A stored member then fills all
// of it, while a deflated one may return fewer bytes.
std::size_t BundleReader::read_data(std::size_t index, std::uint64_t offset, unsigned char* out,
                                    std::size_t capacity) {
    const BundleMember& m = layout_->members[index];
    if (capacity == 0) return 0;
    // With produced_ at 300 and 100 bytes pending, offsets from 200 up can continue; offset 150
    // reopens the member and compresses again from its first byte.
    if (m.method == ZIP_DEFLATED) {
        // A deflate stream can only be produced from its start: going back means starting over.
        if (open_index_ != index || offset < produced_ - pending_size_) open_member(index);
        return read_deflated(offset, out, capacity);
    }
    if (open_index_ != index) open_member(index);
    std::size_t done = 0;
    // pread may deliver less than asked, so the loop goes on until the buffer is full. Reaching
    // end of file inside the promised size means the file is now shorter.
    while (done < capacity) {
        const ssize_t got =
            ::pread(file_.get(), out + done, capacity - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + m.name);
        }
        if (got == 0) throw BundleSourceChanged("bundle member ended early: " + m.name);
        done += static_cast<std::size_t>(got);
    }
    // The last bytes of a member: make sure they still belong to the file that was laid out.
    if (offset + done == m.data_size) check_unchanged();
    return done;
}

// Compresses forward, discarding chunks, until the one holding offset is in pending_. Resuming
// deep inside a large member therefore costs compressing all that precedes it. The member must be
// open and offset must not lie before the pending bytes.
std::size_t BundleReader::read_deflated(std::uint64_t offset, unsigned char* out,
                                        std::size_t capacity) {
    const BundleMember& m = layout_->members[*open_index_];
    // A pass may yield no output while the deflater is still gathering input; the loop then simply
    // feeds it more.
    while (offset >= produced_) {
        if (deflater_->done()) throw BundleSourceChanged("bundle member shrank: " + m.name);
        // Refills only when the last block is used up, since the read overwrites input_. The end
        // is recognised by a read of 0 bytes, and the total read must then match the size laid
        // out.
        if (input_pos_ == input_size_ && !input_end_) {
            ssize_t got;
            do {
                got = ::pread(file_.get(), input_.data(), input_.size(),
                              static_cast<off_t>(input_offset_));
            } while (got < 0 && errno == EINTR);
            if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + m.name);
            input_pos_ = 0;
            input_size_ = static_cast<std::size_t>(got);
            input_offset_ += input_size_;
            if (got == 0) {
                input_end_ = true;
                if (input_offset_ != m.size)
                    throw BundleSourceChanged("bundle member changed: " + m.name);
            }
        }
        pending_size_ = deflater_->pump(input_.data() + input_pos_, input_size_ - input_pos_,
                                        input_end_, pending_.data(), pending_.size());
        // The deflater can stop early when pending_ is full. With 1000 bytes of input and 200 left
        // over, the next pass resumes at 800.
        input_pos_ = input_size_ - deflater_->input_left();
        produced_ += pending_size_;
        // Checked before anything from this chunk is copied out, as surplus bytes would run into
        // the next record.
        if (produced_ > m.data_size) throw BundleSourceChanged("bundle member grew: " + m.name);
    }
    // With produced_ at 300, 100 bytes pending and offset 250, first is 200, so copying starts at
    // index 50 and yields at most 50 bytes.
    const std::uint64_t first = produced_ - pending_size_;
    const std::size_t n =
        std::min<std::size_t>(capacity, static_cast<std::size_t>(produced_ - offset));
    std::memcpy(out, pending_.data() + (offset - first), n);
    // The last bytes of a member: make sure they still belong to the file that was laid out.
    if (offset + n == m.data_size) check_unchanged();
    return n;
}

}  // namespace patcher::server
