#pragma once

namespace trov {

// The palette colours a view model names; the Qt side maps them.
enum class Tone { ink, soft, moss, straw, rust, rustText };

}  // namespace trov
