#pragma once
// What the PortAudio input and output layers share: one initialisation of the library held by
// each device and stream, and the library's error text.
#include <string>

#include <portaudio.h>

namespace lumora::portaudio {

inline std::string pa_text(PaError err) {
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo *info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText)
            return info->errorText;
    }
    return Pa_GetErrorText(err);
}

class Library {
  public:
    Library() : err_(Pa_Initialize()) {}
    ~Library() {
        if (err_ == paNoError)
            Pa_Terminate();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool ok() const { return err_ == paNoError; }

  private:
    PaError err_;
};

} // namespace lumora::portaudio
