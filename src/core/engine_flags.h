// The web engine's command-line switches as the toolkit reads them from QTWEBENGINE_CHROMIUM_FLAGS:
// the program adds the engine features it needs to whatever the environment already asks for.
#pragma once

#include <string>
#include <string_view>

namespace brevlo {

// The variable the toolkit reads the engine's switches from.
inline constexpr const char* kEngineFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// Microphone audio processing (echo cancellation, noise suppression, gain control) in the engine's audio
// service instead of the page's renderer. In the renderer, every microphone capture leaves about half a
// megabyte behind when it ends; in the audio service it does not.
inline constexpr std::string_view kAudioProcessingInAudioService = "ChromeWideEchoCancellation";

// `flags` (space-separated switches) with `feature` in its --enable-features list. The engine keeps only
// the last of repeated switches, so the feature joins the last --enable-features there is, or a new one
// is appended. Unchanged when the feature is already enabled, or when a --disable-features names it
// (somebody turned it off on purpose).
std::string with_engine_feature(std::string_view flags, std::string_view feature);

}  // namespace brevlo
