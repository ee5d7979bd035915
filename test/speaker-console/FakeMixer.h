// Test helper: sound cards without hardware. Writes an ALSA configuration
// into a directory that defines cards on the fakemixer control plugin
// (alsa/fakemixer.c), each keeping its values in a state file there. Point
// ALSA_CONFIG_PATH at `configPath()` to use them.
//
// Cards:
//  - "stereo" and "default": one stereo control "Master Playback Volume",
//    0..255, sharing one state file;
//  - "pcm_master": "PCM Playback Volume" 0..100 listed before "Master
//    Playback Volume" 0..255 (the mixer puts Master first);
//  - "capture": "Capture Volume" alone, no playback volume;
//  - "flat": a mono "Master Playback Volume" with the range 5..5;
//  - "failing": as "stereo", but every write fails.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

class FakeMixer {
public:
    FakeMixer(const std::string& directory, const std::string& plugin) : directory_(directory) {
        std::ofstream out(configPath());
        out << "ctl_type.fakemixer { lib \"" << plugin << "\" }\n"
            << card("stereo", "stereo", {master(0, 255, 2)})                                                         //
            << card("!default", "stereo", {master(0, 255, 2)})                                                       //
            << card("pcm_master", "pcm_master", {control("PCM Playback Volume", 0, 100, 2, 50), master(0, 255, 2)})  //
            << card("capture", "capture", {control("Capture Volume", 0, 31, 2, 10)})                                 //
            << card("flat", "flat", {master(5, 5, 1)})                                                               //
            << card("failing", "failing", {master(0, 255, 2)}, "fail_write true");
    }

    std::string configPath() const { return directory_ + "/asound.conf"; }
    std::string statePath(const std::string& stateName) const { return directory_ + "/" + stateName + ".state"; }

    /// Writes the state file `stateName` ("stereo" for the cards "stereo" and
    /// "default") with one line "<control>=<values>".
    void setState(const std::string& stateName, const std::string& control, const std::string& values) const {
        std::ofstream out(statePath(stateName));
        out << control << "=" << values << "\n";
    }
    /// "128,128" for the Master line of `stateName`, "" without one.
    std::string masterValues(const std::string& stateName) const { return values(stateName, kMaster); }
    /// The values of `control` in the state file `stateName`.
    std::string values(const std::string& stateName, const std::string& control) const {
        std::ifstream in(statePath(stateName));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(control + "=", 0) == 0) {
                return line.substr(control.size() + 1);
            }
        }
        return std::string();
    }

    static constexpr const char* kMaster = "Master Playback Volume";

private:
    static std::string control(const std::string& name, long min, long max, int count, long value) {
        std::ostringstream out;
        out << "{ name \"" << name << "\" min " << min << " max " << max << " count " << count << " value " << value
            << " }";
        return out.str();
    }
    static std::string master(long min, long max, int count) { return control(kMaster, min, max, count, min); }

    std::string card(const std::string& name, const std::string& stateName, std::initializer_list<std::string> controls,
                     const std::string& extra = std::string()) const {
        std::string text = "ctl." + name + " {\n    type fakemixer\n    state \"" + statePath(stateName) + "\"\n";
        if (!extra.empty()) {
            text += "    " + extra + "\n";
        }
        text += "    controls {\n";
        int index = 0;
        for (const auto& c : controls) {
            text += "        c" + std::to_string(index++) + " " + c + "\n";
        }
        return text + "    }\n}\n";
    }

    std::string directory_;
};

/// Runs a shell command line and returns what it wrote on standard output
/// (standard error joined in).
inline std::string commandOutput(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, n);
    }
    const int result = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

}  // namespace testsupport
