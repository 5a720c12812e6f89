// Sound capture and the audio feeds of a capture session.
#pragma once

#include "kivo/audio_capture.hpp"
#include "kivo/audio_feed.hpp"
