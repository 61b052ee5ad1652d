// Patch-notes markup: the whole snippet operation on inputs from 64 KiB to 4 MiB.
//
// Built-in shapes (BM_snippet/<shape>/<bytes>) show the growth with size. Files given with
// --markup_input=<path> (repeatable) are timed as BM_file/<path>; bench/markup-vs-python uses
// that to time exactly the bytes it also gives to another tokenizer. Every run also reports
// the page faults per parse ("faults"): memory that the allocator handed back to the kernel and
// that the next parse must fault in again, which on a virtual machine can cost more than the
// parse itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/notes/markup.hpp"

namespace {

using patcher::notes::detail::parse_patch_notes_snippet;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Parses input in every iteration; reports bytes per second and page faults per parse.
std::size_t run_parses(benchmark::State& state, const std::string& input) {
    std::size_t lines = 0;
    const long faults_before = minor_faults();
    for (auto _ : state) {
        auto result = parse_patch_notes_snippet(input);
        lines = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["faults"] = benchmark::Counter(
        static_cast<double>(minor_faults() - faults_before), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    return lines;
}

// Repeats unit until the text reaches size bytes (and a little beyond), between prefix and a
// suffix built from the number of units.
std::string repeat_to(std::size_t size, std::string_view prefix, std::string_view unit,
                      std::string_view closing_per_unit = {}) {
    std::string out(prefix);
    std::size_t units = 0;
    while (out.size() + units * closing_per_unit.size() < size) {
        out += unit;
        ++units;
    }
    for (std::size_t i = 0; i < units; ++i) out += closing_per_unit;
    return out;
}

// (a) Lists nested ever deeper, closed at the end.
std::string nested_lists(std::size_t size) {
    return repeat_to(size, "", "<ul><li>Fixed a crash when opening the map", "</li></ul>");
}

// (b) One list with thousands of items that are never closed.
std::string unclosed_items(std::size_t size) {
    return repeat_to(size, "<ul>", "<li>Rebalanced the archer's <b>long shot</b> damage ");
}

// (c) Paragraphs dense with named, legacy and numeric references.
std::string entity_text(std::size_t size) {
    return repeat_to(size, "",
                     "<p>Fish &amp; chips &lt;3 &notit; caf&eacute; &#x41;&#66;&hellip;&nbsp;"
                     "&mdash; &frac12x &amp;lt; &#128;</p>");
}

template <std::string (*Make)(std::size_t)>
void BM_snippet(benchmark::State& state) {
    const std::string input = Make(static_cast<std::size_t>(state.range(0)));
    state.counters["lines"] = static_cast<double>(run_parses(state, input));
}

constexpr std::int64_t MIN_SIZE = 64 << 10;
constexpr std::int64_t MAX_SIZE = 4 << 20;

BENCHMARK_TEMPLATE(BM_snippet, nested_lists)
    ->Name("BM_snippet/nested_lists")
    ->RangeMultiplier(2)
    ->Range(MIN_SIZE, MAX_SIZE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_snippet, unclosed_items)
    ->Name("BM_snippet/unclosed_items")
    ->RangeMultiplier(2)
    ->Range(MIN_SIZE, MAX_SIZE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_snippet, entity_text)
    ->Name("BM_snippet/entity_text")
    ->RangeMultiplier(2)
    ->Range(MIN_SIZE, MAX_SIZE)
    ->Unit(benchmark::kMillisecond);

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view FLAG = "--markup_input=";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with(FLAG)) {
            args.push_back(argv[i]);
            continue;
        }
        const std::string path(arg.substr(FLAG.size()));
        benchmark::RegisterBenchmark(("BM_file/" + path).c_str(), [input = read_whole_file(path)](
                                                                      benchmark::State& state) {
            run_parses(state, input);
        })->Unit(benchmark::kMillisecond);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
