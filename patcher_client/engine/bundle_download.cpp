/*
 * Routes the bytes of a bundle answer either straight into an extraction or into a partial bundle
 * file, and reports which way was taken. The sink gathers the first bytes until streamable_start
 * can judge them, then settles on one mode and keeps it. That mode is shared by the callbacks and
 * decides what a repeated answer means: a partial file can be emptied and filled again, while
 * bytes handed to an extraction cannot be taken back and are skipped when they come a second time.
 */
#include "patcher_client/engine/bundle_download.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "patcher_client/engine/file_write.hpp"

namespace fs = std::filesystem;

namespace patcher::engine::detail {
namespace {

// Where the answer's bytes go: held back until its start tells whether it can be streamed,
// then into the extraction or into the bundle file.
class BundleSink {
  public:
    // Keeps a reference to target, which must therefore outlive the sink.
    explicit BundleSink(const BundleTarget& target) : target_(target) {
        // A partial bundle file of an earlier run is continued as it was begun.
        if (!target_.stream || usable_partial_size(target_.partial) > 0) mode_ = Mode::spool;
    }

    // The callbacks capture this, so the sink has to stay in place until the transfer is over. An
    // interruption drops only the file object: a gathered head or a running extraction stays and
    // goes on with the next answer.
    DownloadTarget callbacks() {
        DownloadTarget t;
        t.held = [this] { return held(); };
        t.open = [this](std::uint64_t offset) { return open(offset); };
        t.begin = [this](std::uint64_t offset) { begin(offset); };
        t.write = [this](const char* data, std::size_t size) { write(data, size); };
        t.interrupted = [this] { file_.reset(); };
        t.complete = [this] { return complete(); };
        return t;
    }

    // Moves the names out, so a second call would find none. They are filled in by complete() and
    // stay empty in spool mode.
    BundleDownload result() {
        BundleDownload done;
        done.streamed = mode_ == Mode::stream;
        done.continued = continued_;
        done.written = std::move(written_);
        return done;
    }

  private:
    enum class Mode { undecided, stream, spool };

    std::uint64_t held() const {
        switch (mode_) {
            case Mode::undecided:
                return head_.size();
            case Mode::stream:
                return stream_->size();
            case Mode::spool:
                return usable_partial_size(target_.partial);
        }
        return 0;
    }

    // Only spool mode has something to reopen. False means the partial file does not hold exactly
    // offset bytes.
    bool open(std::uint64_t offset) {
        if (mode_ != Mode::spool) return true;
        file_.emplace(target_.bundle_file, target_.partial, offset > 0);
        return file_->size() == offset;
    }

    void begin(std::uint64_t offset) {
        if (mode_ == Mode::spool) {
            // An answer from byte 0 replaces what the file holds; without this its bytes would
            // land behind the old ones.
            if (offset == 0 && file_->size() > 0) file_->empty();
            continued_ |= offset > 0;
            return;
        }
        // The server sent the whole answer again: what was taken already is passed over.
        skip_ = offset == 0 ? held() : 0;
    }

    void write(const char* data, std::size_t size) {
        // With 300 bytes held and a full answer in pieces of 200, the first piece is dropped whole
        // (skip_ falls to 100) and the second loses its first 100 bytes.
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
        skip_ -= skipped;
        data += skipped;
        size -= skipped;
        if (size == 0) return;
        if (mode_ == Mode::undecided) {
            head_.append(data, size);
            const std::optional<bool> streamable = streamable_start(head_);
            if (!streamable) return;
            decide(*streamable);
            const std::string head = std::move(head_);
            head_.clear();
            // The mode is settled by now, so this inner call takes one of the branches below and
            // goes no deeper.
            write(head.data(), head.size());
            return;
        }
        if (mode_ == Mode::stream) {
            stream_->write(data, size);
        } else {
            file_->write(data, size);
        }
    }

    void decide(bool streamable) {
        if (streamable) {
            stream_.emplace(target_.local_root, target_.extract, target_.on_open);
            mode_ = Mode::stream;
        } else {
            file_.emplace(target_.bundle_file, target_.partial, false);
            mode_ = Mode::spool;
        }
    }

    bool complete() {
        if (mode_ == Mode::undecided) {
            // Too short to be a zip archive: the bundle file's reader says what is wrong.
            const std::string head = std::move(head_);
            head_.clear();
            decide(false);
            write(head.data(), head.size());
        }
        if (mode_ == Mode::stream) {
            written_ = stream_->finish();
        } else {
            file_->commit();
        }
        return true;
    }

    const BundleTarget& target_;
    Mode mode_ = Mode::undecided;
    std::string head_;  // the answer's first bytes while undecided
    std::uint64_t skip_ = 0;
    std::optional<BundleStream> stream_;
    std::optional<ReplacementFile> file_;
    bool continued_ = false;
    std::vector<std::string> written_;
};

}  // namespace

BundleDownload download_bundle(const Request& request, const BundleTarget& target,
                               const TransferProgress& progress, QueueRetryContext* context,
                               const LogSink& log, const std::string& label) {
    BundleSink sink(target);
    download_into(request, sink.callbacks(), progress, context, log, label);
    return sink.result();
}

}  // namespace patcher::engine::detail
