// Sound capture and the audio feeds of a capture session.
#pragma once

#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_feed.hpp"
