#pragma once

#include <QString>

class KVEmbeddedWorld;

namespace kv::sim {
class SimFlutterAutopilot;
}

// The page's road the autopilot walks once the box's page is up, in the real page through its
// `kvPage.ops` controls: the root folder listed, two files and a folder downloaded whole with
// their progress reaching the page and the task list ending with them finished, the sample
// file uploaded through the upload panel and listed, a copy and a move on the box, a video
// played in the video window, a picture shown in the photo viewer (the picture the box holds,
// compared with the stored one part by part), a downloaded file deleted again. The device
// window, the video window and the photo viewer are saved as PNG screenshots (and each must
// show a picture: neither blank nor one colour).
class KVClientRoad
{
public:
    // Puts the road's files on the world's box, answers the upload panel with a sample file of
    // the road's own (through the facade's panel seam, from now on) and adds the steps. Without
    // a world the steps fail at once. Returns the screenshots' folder (`KV_DEMO_SHOTS`, else a
    // new folder in the temporary folder).
    //
    // The failure road (KV_AUTOPILOT=failures) goes off the happy road instead: a file of the
    // same name in the download folder is kept and the download lands beside it; a folder
    // download is held running while the big file's download loses the box (which leaves the
    // local network), the page shows both in words and the device window is shot
    // ("device-window-failed"), then with the settings open ("device-window-settings"); the
    // box comes back and both finish whole.
    //
    // Either road runs in a home of its own (KVRoadHome): the box it fills and the download
    // folder it writes are never the user's.
    enum class Kind { Happy, Failures };
    static QString addSteps(kv::sim::SimFlutterAutopilot &autopilot, KVEmbeddedWorld *world, Kind kind = Kind::Happy);

    // What KV_AUTOPILOT asks for: no road (unset, empty or "0"), the demo's ("1"), the failure
    // road ("failures"), or a name no road has.
    enum class Asked { None, Happy, Failures, Unknown };
    static Asked asked(const QString &value);

    // What moved along the road, for the summary line ("; 3145745 bytes down in 1.2 s, …");
    // empty while no road was added.
    static QString transferSummary();

    // The bytes of the road's big file ("big.bin" on the box), which must arrive whole.
    static QByteArray bigFileBytes();
};
