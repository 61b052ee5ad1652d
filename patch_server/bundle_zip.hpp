// Zip bundles laid out in advance. Every byte of a bundle is a pure function of its members'
// names, sizes, CRC-32s and (for deflated members) compressed sizes, so the length is known before
// the first byte is sent, the same request gives the same bytes, and any byte range can be
// produced on its own: a ranged retry continues exactly where the broken transfer stopped.
//
// Layout: for each member a local header carrying the real CRC and sizes (no data descriptors),
// then its data; then the central directory; then the end records. Names are UTF-8 (flag bit
// 11), every timestamp is 1980-01-01 00:00, and ZIP64 records appear exactly where a size, an
// offset or the member count needs them (and at the end of an empty bundle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch_server/catalog.hpp"
#include "patch_server/deflater.hpp"

namespace patcher::server {

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATED = 8;

struct BundleMember {
    std::string name;
    FileIdentity identity;  // what the file must still be when its bytes are read
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = ZIP_STORED;
    std::uint64_t data_size = 0;  // bytes of member data in the archive
    std::uint64_t local_offset = 0;
    std::uint64_t central_offset = 0;
};

struct BundleLayout {
    std::vector<BundleMember> members;
    std::uint64_t central_start = 0;
    std::uint64_t central_size = 0;
    std::uint64_t end_start = 0;  // first byte of the end records
    std::uint64_t total_size = 0;
    bool zip64_end = false;
    bool always_zip64 = false;
};

// Lays out the given catalog entries in the given order. With deflate, a member is deflated only
// when that makes it smaller (the catalog knows its deflated size); otherwise it is stored.
// always_zip64 writes ZIP64 records for every member and the end, as a writer may.
BundleLayout plan_bundle(const std::vector<const CatalogEntry*>& files, Compression compression,
                         bool always_zip64 = false);

std::string local_header_bytes(const BundleLayout& layout, const BundleMember& member);
std::string central_header_bytes(const BundleLayout& layout, const BundleMember& member);
std::string end_records_bytes(const BundleLayout& layout);

class BundleSourceChanged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bundle's bytes at any offset, read from the files below root_fd. A member whose file is
// gone, is no longer the file that was laid out, or ends early makes read() throw
// BundleSourceChanged: the bytes promised can no longer be produced.
class BundleReader {
  public:
    BundleReader(std::shared_ptr<const BundleLayout> layout, int root_fd);

    // Copies up to capacity bytes from offset into out; returns 0 only at the end.
    std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t capacity);

    const BundleLayout& layout() const { return *layout_; }

  private:
    std::size_t read_data(std::size_t index, std::uint64_t offset, unsigned char* out,
                          std::size_t capacity);
    std::size_t read_deflated(std::uint64_t offset, unsigned char* out, std::size_t capacity);
    void open_member(std::size_t index);
    void check_unchanged() const;

    std::shared_ptr<const BundleLayout> layout_;
    int root_fd_;

    // Cached header bytes (local or central) of one member.
    std::optional<std::size_t> header_member_;
    bool header_is_central_ = false;
    std::string header_;

    // The member whose file is open.
    std::optional<std::size_t> open_index_;
    FileHandle file_;

    // Deflate state of the open member: compressed bytes [produced_ - pending_size_, produced_)
    // sit in pending_.
    std::unique_ptr<RawDeflater> deflater_;
    std::vector<unsigned char> input_;
    std::size_t input_pos_ = 0;
    std::size_t input_size_ = 0;
    std::uint64_t input_offset_ = 0;
    bool input_end_ = false;
    std::vector<unsigned char> pending_;
    std::size_t pending_size_ = 0;
    std::uint64_t produced_ = 0;
};

}  // namespace patcher::server
