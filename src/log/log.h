#pragma once
// The process-wide logger: one logger per target, a filter and a colour choice
// read from the environment once at start, lines on standard error as
// "[2026-01-02T03:04:05Z INFO  qrd_desktop::session] message".

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qrd::log {

// Environment variables: the filter ("info" when unset; comma-separated
// directives "level" or "target=level", a target matching itself and the
// targets below it) and the colour ("always", "never", anything else automatic).
inline constexpr const char* kFilterVar = "QRD_LOG";
inline constexpr const char* kColorVar = "QRD_LOG_STYLE";

enum class ColorMode { Auto, Always, Never };

// Reads the two variables and sets up every target, with one warning line on
// standard error naming any directive that was ignored. Call once, first thing.
void init_from_env();

// Sets up every target with the given filter text (cleaned as above), colour
// and sink (standard error when null). For start-up and for tests that
// capture lines.
void configure(std::string_view filter, ColorMode color, spdlog::sink_ptr sink = nullptr);

// A filter text with the directives that make no sense dropped: an unknown
// level, a directive without a target or level, a bare word that is neither
// a level nor one of our targets. When any was dropped and no bare level is
// left, "info" stands for the rest, so a typo never silences the warnings.
struct CleanFilter {
  std::string text;
  std::vector<std::string> ignored;  // as written, trimmed
  bool info_added = false;
};
CleanFilter clean_filter(std::string_view filter);

// The level a filter gives a target; off when no directive matches.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// The three targets of the product.
spdlog::logger& session();
spdlog::logger& link();
spdlog::logger& stream();

}  // namespace qrd::log
