#pragma once

#include <QtGlobal>

namespace kv::sim {

// The codes the transfer machinery answers with and gives its tasks. Every object of the
// service speaks them.
//
// A failed task keeps its cause in its row ("err_no") and its dictionary ("errorCode"):
//   kRoadFailed         the box could not be reached, or broke off; the next "init" takes
//                       the task up again from the byte reached, as it does a task paused by
//                       "deinit";
//   kDiskFull           the computer's disk has no room for what is still to come;
//   kFolderNotWritable  the download folder takes no new file (read-only, no permission);
//   kSourceGone         the file went away on the box, or changed under a part file;
//   kBoxFileChanged     what was downloaded never had the digest of the box's file, in two
//                       tries (the file changed on the box while it was sent, in place or
//                       truncated and written again under an answer that then stopped short);
//   kLocalFileChanged   an upload: the local file was not the version it was before its first
//                       byte once its last was read, or what the box received never had the
//                       digest of the local file as it was read, in two tries;
//   kBoxUnproved        the box's answer proved nothing: a download's without a digest that
//                       can be read (its part, whole, dropped so a retry begins clean), or an
//                       upload's last answer that does not name the size and digest of what
//                       was read as what the box put in place;
//   kBoxFull            an upload: the box's disk has no room for its bytes (the box answered
//                       507); the row keeps what the box holds of it, which "start" takes up
//                       once there is room;
//   kFileInTheWay       a download of a folder: a file of the name of one of its folders
//                       stands where that folder must be made on the computer (the box's
//                       file became a folder after an earlier download landed it); the
//                       file is left as it is;
//   kFolderInTheWay     an upload: a folder of its name stands on the box where its file
//                       must go (the local file was a folder when an earlier upload made it
//                       there); the box's folder is left as it is, as an upload never
//                       replaces a folder with a file;
//   kBoxFileInTheWay    an upload of a folder: a file of the name of one of its folders
//                       stands on the box where that folder must be made (the local folder
//                       was a file when an earlier upload put it there); the box's file is
//                       left as it is, and each item under that folder fails with this code
//                       while the rest of the upload goes on;
//   kLinkInTheWay       an upload: a link of its name stands on the box where its file must
//                       go, or where a folder of it must be made (its items then fail as for
//                       kBoxFileInTheWay); the box writes through no link (one may lead
//                       anywhere), and the link is left as it is.
// "start" takes up a failed task from the byte reached, "retry" begins it anew. What a
// download leaves on the computer while it is not whole, and the name it lands as:
// SimTransferParts; what outlives a kill: SimTransferJournal.
struct SimTransferCodes
{
    static constexpr qint32 kPortUnavailable = 10301;
    static constexpr qint32 kNotStarted = 10302;
    static constexpr qint32 kNoSuchTask = 10303;
    static constexpr qint32 kBadArgument = 10003;
    static constexpr qint32 kNoSuchFile = 10202;
    static constexpr qint32 kStreamOpenFailed = 10310;
    static constexpr qint32 kStreamReadFailed = 10311;
    static constexpr qint32 kWriteFailed = 10312;
    static constexpr qint32 kCancelled = 10313;
    static constexpr qint32 kChildInfoFailed = 10314; // no child information, or one that does not fit the file; a name no text names (not UTF-8)
    static constexpr qint32 kSizeMismatch = 10315;    // the stream gave other bytes than the child information said
    static constexpr qint32 kTreeTooLarge = 10316;
    static constexpr qint32 kRefusedTarget = 10317;   // a local target outside the task's folder
    static constexpr qint32 kNoSuchBucket = 10205;
    static constexpr qint32 kNoSuchOperation = 10304;
    static constexpr qint32 kNoSuchAssets = 10318;    // a backup with no items to read
    static constexpr qint32 kBodyTooLarge = 10319;
    static constexpr qint32 kNoWorker = 10330;        // no thread could be had to run the task
    static constexpr qint32 kStalled = 10331;         // moved less than the stall floor over its span
    static constexpr qint32 kRoadFailed = 10320;      // the box could not be reached, or broke off
    static constexpr qint32 kBoxRefused = 10321;      // the box refused a transfer request
    static constexpr qint32 kDiskFull = 10322;        // the computer's disk has no room for the file
    static constexpr qint32 kFolderNotWritable = 10323; // the download folder takes no new file
    static constexpr qint32 kSourceGone = 10324;      // the file changed or went away on the box
    static constexpr qint32 kPermissionRefused = 10325; // the application refused access to a local source
    static constexpr qint32 kBoxFileChanged = 10326;  // what was downloaded never had the digest of the box's file
    static constexpr qint32 kLocalFileChanged = 10327; // the local file changed while it was read, or the box received other bytes
    static constexpr qint32 kBoxUnproved = 10328;     // the box's answer carried no digest that proves the file
    static constexpr qint32 kBoxFull = 10329;         // the box's disk has no room for the upload's bytes
    static constexpr qint32 kFileInTheWay = 10332;    // a file stands where a download must make a folder
    static constexpr qint32 kFolderInTheWay = 10333;  // a folder stands on the box where an upload must put a file
    static constexpr qint32 kBoxFileInTheWay = 10334; // a file stands on the box where an upload must make a folder
    static constexpr qint32 kLinkInTheWay = 10335;    // a link stands on the box where an upload must put a file or folder
    // Never a row's code: the box refused the upload's token as one whose file it already put in
    // place (an earlier try's, whose answer was lost on the road); the file goes again under a
    // new token from its first byte.
    static constexpr qint32 kTokenLanded = -409;
    // Never a row's code: the box still writes what an earlier try sent of the upload before it
    // was cut off (its file changed as it was read); the try goes again once the box let go.
    static constexpr qint32 kPartialHeld = -423;
};

} // namespace kv::sim
