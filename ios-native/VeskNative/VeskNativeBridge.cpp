// The declarations that make the native modules and views known to the
// JavaScript host: for each class its base kind, names, main-queue answer,
// method texts and view properties, registered before `main` in this order.
// A class becomes callable only once its own source binds an implementation.
#include "jshost/Registry.h"

namespace vesk {
namespace {

using jshost::BaseKind;
using jshost::Declarer;

// The pieces of a method text are adjacent literals that the compiler joins with nothing between
// them. The space before a closing quote is therefore part of the text: without it `resolve` and
// `rejecter:` would run together as `resolverejecter:`. `updateStreamUrl` has no resolve or reject
// block, so its caller gets no answer through a promise.
const Declarer kOnMicRecorderModule{{
    .className = "OnMicRecorderModule",
    .exportedName = "OnMicRecorder",
    .kind = BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "startRecording:(NSDictionary *)params resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "stopRecording:(NSString *)reason resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "updateStreamUrl:(NSString *)sid newUrl:(NSString *)newUrl"},
            {"", "getState:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "recoverOrphanedRecordings:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// `playEffect` takes its settings as one dictionary, so a new option leaves this text unchanged.
// In `clearQueue` the resolve block is itself the first argument, which makes the selector
// `clearQueue:rejecter:` with no `resolver:` label. An implementation with that extra label would
// have a different selector.
const Declarer kRoredeGiftEffectModule{{
    .className = "RoredeGiftEffectModule",
    .exportedName = "RoredeGiftEffect",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "playEffect:(NSDictionary *)options resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "clearQueue:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The class and exported names end in Manager, while `moduleName` names the view without it, so
// the two are not interchangeable. Property types are plain text that the C++ compiler does not
// check against the view. `constants` gives a name without a value. The designated initialisers
// must stay in the order in which the struct declares its members, or the file does not compile.
const Declarer kVeskLiquidGlassViewManager{{
    .className = "VeskLiquidGlassViewManager",
    .exportedName = "VeskLiquidGlassViewManager",
    .kind = BaseKind::viewManager,
    .moduleName = "VeskLiquidGlassView",
    .requiresMainQueueSetup = true,
    .properties = {{"cornerRadius", "CGFloat"},
                   {"glassStyle", "NSString"},
                   {"interactive", "BOOL"},
                   {"isDark", "BOOL"},
                   {"tintColorHex", "NSString"}},
    .constants = {"supportsOfficialLiquidGlass"},
}};

// Both tints are declared as strings and not as a colour type, so turning the hex text into a
// colour is left to the native side. The view is driven by properties alone, since no methods are
// listed.
const Declarer kVeskAirPlayPickerViewManager{{
    .className = "VeskAirPlayPickerViewManager",
    .exportedName = "VeskAirPlayPickerViewManager",
    .kind = BaseKind::viewManager,
    .moduleName = "VeskAirPlayPickerView",
    .requiresMainQueueSetup = true,
    .properties = {{"tintColorHex", "NSString"},
                   {"activeTintColorHex", "NSString"},
                   {"prioritizesVideoDevices", "BOOL"}},
}};

// The getters answer through a promise and the setters return nothing, so a caller that needs to
// know the level after a set has to ask with the matching getter. The texts say `double` but carry
// no range, which leaves limits to the implementation.
const Declarer kVeskPlayerControl{{
    .className = "VeskPlayerControl",
    .exportedName = "VeskPlayerControl",
    .kind = BaseKind::plain,
    .methods =
        {
            {"", "getBrightness:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "setBrightness:(double)value"},
            {"", "getSystemVolume:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "setSystemVolume:(double)value"},
            {"", "setKeepScreenAwake:(BOOL)enabled"},
        },
}};

// None of these calls reports back. `selection` takes no argument and so has no colon in its
// selector, while `impact:` and `notification:` do; adding a colon would name another method.
// Style and kind are free strings, so this declaration does not restrict their values.
const Declarer kVeskHapticsModule{{
    .className = "VeskHapticsModule",
    .exportedName = "VeskHaptics",
    .kind = BaseKind::plain,
    .methods =
        {
            {"", "impact:(NSString *)style"},
            {"", "selection"},
            {"", "notification:(NSString *)kind"},
        },
}};

// The full selector is `openUrl:tintColorHex:resolver:rejecter:`. Labels and their order are part
// of it, so renaming a label or moving an argument here has to be matched in the implementation.
const Declarer kVeskSafariModule{{
    .className = "VeskSafariModule",
    .exportedName = "VeskSafari",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "openUrl:(NSString *)urlString tintColorHex:(NSString *)tintColorHex "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The exported name keeps the Module ending, unlike most modules here, such as SecureVaultModule,
// which is exported as SecureVault. Shortening it for consistency would change the name that
// callers look up.
const Declarer kBiliLoginModule{{
    .className = "BiliLoginModule",
    .exportedName = "BiliLoginModule",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "fetchTicket:(NSString *)crossDomainUrl resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Some texts are split inside a type: `(NSString ` and `*)expectedSha256` join to `(NSString
// *)expectedSha256`, so a reflow must keep that space. All nine methods take resolve and reject
// blocks, and the emitter kind adds a way to send events besides those answers.
// `cancelPluginDownload` takes no model id, unlike the uninstall and clear calls, so the caller
// cannot say which download it means.
const Declarer kLocalAsrModule{{
    .className = "LocalAsrModule",
    .exportedName = "LocalAsr",
    .kind = BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "getDeviceAsrProfile:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "getPluginStatus:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "downloadPlugin:(NSString *)modelId url:(NSString *)url expectedSha256:(NSString "
             "*)expectedSha256 resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "cancelPluginDownload:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "uninstallPlugin:(NSString *)modelId resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "clearPartialDownload:(NSString *)modelId resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "transcribeLocal:(NSString *)modelId engineType:(NSString *)engineType "
             "audioUrl:(NSString *)audioUrl headers:(NSDictionary *)headers options:(NSDictionary "
             "*)options resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "prepareAudioForCloud:(NSString *)audioUrl headers:(NSDictionary *)headers "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "cleanupTempFile:(NSString *)filePath resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Saving takes a local URI with a display name and MIME type, while opening and deleting take a
// URI of their own. The kind is plain and not an event emitter, so the promise of each call is the
// reply route declared here.
const Declarer kPublicDownloadsModule{{
    .className = "PublicDownloadsModule",
    .exportedName = "PublicDownloads",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "saveToDownloads:(NSString *)localUri displayName:(NSString *)displayName "
             "mimeType:(NSString *)mimeType resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "openPublicDownload:(NSString *)uri mimeType:(NSString *)mimeType "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "deletePublicDownload:(NSString *)uri resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The caller supplies `taskId`, and the same id ties later cancel, pause and cleanup calls to the
// download it started. Those three have no promise blocks, so their effect cannot be awaited; only
// `downloadToMp4` has a pair to settle.
const Declarer kHlsDownloaderModule{{
    .className = "HlsDownloaderModule",
    .exportedName = "HlsDownloader",
    .kind = BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "downloadToMp4:(NSString *)taskId m3u8Url:(NSString *)m3u8Url outputUri:(NSString "
             "*)outputUri headers:(NSDictionary *)headers resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "cancelDownload:(NSString *)taskId"},
            {"", "pauseDownload:(NSString *)taskId"},
            {"", "cleanupTask:(NSString *)taskId"},
        },
}};

// Both directions take a single string, so binary data has to be turned into text before the call.
// No key is passed in either text, which leaves the key to the implementation and out of the
// JavaScript interface.
const Declarer kSecureVaultModule{{
    .className = "SecureVaultModule",
    .exportedName = "SecureVault",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "encrypt:(NSString *)plain resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "decrypt:(NSString *)payload resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Times are `double` because a JavaScript number is one, and a 32-bit integer would be too small:
// 1,700,000,000,000 ms is far above 2,147,483,647, while a double holds whole numbers exactly up
// to 2^53. `allDay` travels beside the times and does not replace them, so both are still passed.
const Declarer kCalendarExportModule{{
    .className = "CalendarExportModule",
    .exportedName = "CalendarExport",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "insertEvent:(NSString *)title startMs:(double)startMs endMs:(double)endMs "
             "location:(NSString *)location description:(NSString *)description allDay:(BOOL)allDay "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The caller chooses the id when scheduling and has to keep it, because `cancelReminder` takes
// nothing else to find the reminder by. `cancelAllReminders` needs no id; its resolve block comes
// first, so its selector is `cancelAllReminders:rejecter:`.
const Declarer kLocalReminderModule{{
    .className = "LocalReminderModule",
    .exportedName = "LocalReminder",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "scheduleReminder:(NSString *)id triggerAtMs:(double)triggerAtMs title:(NSString "
             "*)title body:(NSString *)body resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "cancelReminder:(NSString *)id resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "cancelAllReminders:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The method is named for seconds, whereas the trim and calendar methods take milliseconds. A
// duration of 12.5 from here corresponds to an `endMs` of 12500 there. The headers dictionary lets
// the caller send request headers along with the URL.
const Declarer kMediaProbeModule{{
    .className = "MediaProbeModule",
    .exportedName = "MediaProbe",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "getDurationSeconds:(NSString *)urlString headers:(NSDictionary *)headers "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The start and end are two separate numbers, and the text cannot express that the end must follow
// the start or lie within the media. Such checks are up to the implementation, which can report a
// bad range through the reject block.
const Declarer kMediaTrimModule{{
    .className = "MediaTrimModule",
    .exportedName = "MediaTrim",
    .kind = BaseKind::plain,
    .methods =
        {
            {"",
             "trimMp4:(NSString *)sourceUri startMs:(double)startMs endMs:(double)endMs "
             "displayName:(NSString *)displayName resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// The two capture methods find their target by view tag, and UIKit views belong to the main
// thread, whereas `extractVideoThumbnail` works from a URL and needs no view. The main-queue flag
// speaks of setup alone and does not say where the methods run. `nonnull` is part of the declared
// argument type.
const Declarer kVideoSnapshotModule{{
    .className = "VideoSnapshotModule",
    .exportedName = "VideoSnapshot",
    .kind = BaseKind::plain,
    .requiresMainQueueSetup = true,
    .methods =
        {
            {"",
             "captureVideoFrame:(nonnull NSNumber *)viewTag filenameHint:(NSString *)filenameHint "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "captureViewBitmap:(nonnull NSNumber *)viewTag filenameHint:(NSString *)filenameHint "
             "saveToGallery:(BOOL)saveToGallery resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "extractVideoThumbnail:(NSString *)videoUrl resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Arguments go by position, and `updateMediaEx` puts artist and album in the middle: `isPlaying`
// is third in `updateMedia` but fifth here, so a call cannot be switched from one to the other by
// changing the name alone. None of the seven methods has promise blocks, so failures cannot be
// returned to the call. The exported name keeps its Module ending.
const Declarer kRadioServiceModule{{
    .className = "RadioServiceModule",
    .exportedName = "RadioServiceModule",
    .kind = BaseKind::eventEmitter,
    .requiresMainQueueSetup = true,
    .methods =
        {
            {"",
             "updateMedia:(NSString *)title cover:(NSString *)cover isPlaying:(BOOL)isPlaying "
             "position:(double)position duration:(double)duration"},
            {"",
             "updateMediaEx:(NSString *)title cover:(NSString *)cover artist:(NSString *)artist "
             "album:(NSString *)album isPlaying:(BOOL)isPlaying position:(double)position "
             "duration:(double)duration"},
            {"", "syncPosition:(double)positionSec"},
            {"", "setPlaybackMeta:(double)rate isLive:(BOOL)isLive"},
            {"", "setFavoriteState:(BOOL)active"},
            {"", "updateLyric:(NSString *)text"},
            {"", "end"},
        },
}};

// `connect` names no server; the server id is passed to the subscribe, send and member calls
// instead. `send` and `sendCustom` differ in their third argument, text against attachment, and
// both take the extension data as an already serialised string. `disconnect` has no promise, so
// `status` is the declared way to ask about the connection afterwards.
const Declarer kRoredeNimQChatModule{{
    .className = "RoredeNimQChatModule",
    .exportedName = "RoredeNimQChat",
    .kind = BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "connect:(NSString *)appKey account:(NSString *)account token:(NSString *)token "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "subscribe:(NSString *)serverId resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "subscribeBatch:(NSArray<NSString *> *)serverIds "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "send:(NSString *)serverId channelId:(NSString *)channelId text:(NSString *)text "
             "extJson:(NSString *)extJson resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "sendCustom:(NSString *)serverId channelId:(NSString *)channelId attachment:(NSString "
             "*)attachment extJson:(NSString *)extJson resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "getRTCChannelOnlineMembers:(NSString *)serverId channelId:(NSString *)channelId "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "status:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "disconnect"},
        },
}};

// Two sets of calls share this module: those without a channel key, such as `connect`, `send` and
// `status`, and those that name a channel by the key the caller passes. `connectChannelAuto` is
// `connectChannel` with `autoReconnect` before the promise blocks, under its own name, so the
// shorter argument list stays valid. `switchChannelRoom` repeats the login arguments and gives the
// new room as `nextRoomId`. The `connect` of the QChat module above does not clash with this one,
// since methods belong to their class.
const Declarer kRoredeNimChatroomModule{{
    .className = "RoredeNimChatroomModule",
    .exportedName = "RoredeNimChatroom",
    .kind = BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "connect:(NSString *)appKey account:(NSString *)account token:(NSString *)token "
             "roomId:(NSString *)roomId resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "connectChannel:(NSString *)channelKey appKey:(NSString *)appKey account:(NSString "
             "*)account token:(NSString *)token roomId:(NSString *)roomId "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "connectChannelAuto:(NSString *)channelKey appKey:(NSString *)appKey account:(NSString "
             "*)account token:(NSString *)token roomId:(NSString *)roomId "
             "autoReconnect:(BOOL)autoReconnect resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "fetchChannelHistory:(NSString *)channelKey limit:(NSInteger)limit "
             "anchorTime:(double)anchorTime resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "switchChannelRoom:(NSString *)channelKey appKey:(NSString *)appKey account:(NSString "
             "*)account token:(NSString *)token nextRoomId:(NSString *)nextRoomId "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "send:(NSString *)text customJson:(NSString *)customJson "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "disconnect"},
            {"", "disconnectChannel:(NSString *)channelKey"},
            {"", "status:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "channelStatus:(NSString *)channelKey resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

}  // namespace
}  // namespace vesk
