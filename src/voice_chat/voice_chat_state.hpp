#pragma once
// The spoken conversation's shared state, as far as its neighbours use it: the flag that is
// raised while a conversation runs (instant shadowing refuses to start then) and the recognizer
// slot that the conversation, voice input and instant shadowing share, so one loaded model serves
// them all.
#include <atomic>
#include <memory>

#include "speech/stt.hpp"

namespace lumora::voice_chat {

// Created once at start-up.
struct VoiceChatState {
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<stt::SttSlot> stt = std::make_shared<stt::SttSlot>();
};

} // namespace lumora::voice_chat
