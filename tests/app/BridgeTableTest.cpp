// The declared JavaScript interface against its table: the classes in
// order, their names, kinds and main-queue answers, every method text with
// its argument types and promise shape, view properties and constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "jshost/Registry.h"

namespace {

using jshost::BaseKind;

// What the JavaScript side passes, by declared type.
constexpr const char* kText = "NSString *";
// The spelling of these types counts down to the spaces. methodText puts them between parentheses
// and the result must equal the declared text, and argTypeForDeclaredType is given the same words
// to find the expected argument type.
constexpr const char* kNumber = "double";
constexpr const char* kBoolean = "BOOL";
constexpr const char* kInteger = "NSInteger";
constexpr const char* kDictionary = "NSDictionary *";
constexpr const char* kTextArray = "NSArray<NSString *> *";
// The nullability word is part of the declared text, so it can't be dropped here without changing
// the declarations of the methods that take a view tag.
constexpr const char* kViewTag = "nonnull NSNumber *";

// For every argument after the first, the name appears twice in the method text, once as the
// selector part and once as the parameter. For the first it is only the parameter, since the
// method's name stands as the selector part.
struct Argument {
  const char* name;
  const char* type;
};

struct Method {
  const char* name;
  std::vector<Argument> arguments;
  // Rows that stop after the arguments, such as selection, describe methods that return nothing to
  // the script.
  bool promise = false;
};

// Lets a row of the tables end in a word that says what it sets, where a bare true would not. It
// doesn't clash with the member of the same name, which lives in the scope of Method.
constexpr bool promise = true;

// The three names can differ. For the glass view the script uses VeskLiquidGlassView, while the
// class and the exported name both end in Manager; for OnMicRecorder the script's name is the
// exported one and only the class name differs.
struct Module {
  const char* jsName;
  const char* className;
  const char* exportedName;
  BaseKind kind;
  bool mainQueue;
  std::vector<Method> methods;
  // A row may leave out properties and constants, but that is still a statement: expectDeclared
  // then requires the declaration to have none.
  std::vector<std::pair<const char*, const char*>> properties = {};
  std::vector<const char*> constants = {};
};

// The order of the rows is part of what is tested, because it is compared with the order of the
// declarations. The order of methods and properties within a row matters too, as expectDeclared
// pairs them by position. The table is built on the first call, and later calls return the same
// one.
const std::vector<Module>& bridgeModules() {
  static const std::vector<Module> modules = {
      {"OnMicRecorder",
       "OnMicRecorderModule",
       "OnMicRecorder",
       BaseKind::eventEmitter,
       false,
       {{"startRecording", {{"params", kDictionary}}, promise},
        {"stopRecording", {{"reason", kText}}, promise},
        {"updateStreamUrl", {{"sid", kText}, {"newUrl", kText}}},
        {"getState", {}, promise},
        {"recoverOrphanedRecordings", {}, promise}}},
      {"RoredeGiftEffect",
       "RoredeGiftEffectModule",
       "RoredeGiftEffect",
       BaseKind::plain,
       false,
       {{"playEffect", {{"options", kDictionary}}, promise}, {"clearQueue", {}, promise}}},
      {"VeskLiquidGlassView",
       "VeskLiquidGlassViewManager",
       "VeskLiquidGlassViewManager",
       BaseKind::viewManager,
       true,
       {},
       {{"cornerRadius", "CGFloat"},
        {"glassStyle", "NSString"},
        {"interactive", "BOOL"},
        {"isDark", "BOOL"},
        {"tintColorHex", "NSString"}},
       {"supportsOfficialLiquidGlass"}},
      {"VeskAirPlayPickerView",
       "VeskAirPlayPickerViewManager",
       "VeskAirPlayPickerViewManager",
       BaseKind::viewManager,
       true,
       {},
       {{"tintColorHex", "NSString"}, {"activeTintColorHex", "NSString"}, {"prioritizesVideoDevices", "BOOL"}}},
      {"VeskPlayerControl",
       "VeskPlayerControl",
       "VeskPlayerControl",
       BaseKind::plain,
       false,
       {{"getBrightness", {}, promise},
        {"setBrightness", {{"value", kNumber}}},
        {"getSystemVolume", {}, promise},
        {"setSystemVolume", {{"value", kNumber}}},
        {"setKeepScreenAwake", {{"enabled", kBoolean}}}}},
      {"VeskHaptics",
       "VeskHapticsModule",
       "VeskHaptics",
       BaseKind::plain,
       false,
       {{"impact", {{"style", kText}}}, {"selection", {}}, {"notification", {{"kind", kText}}}}},
      {"VeskSafari",
       "VeskSafariModule",
       "VeskSafari",
       BaseKind::plain,
       false,
       {{"openUrl", {{"urlString", kText}, {"tintColorHex", kText}}, promise}}},
      {"BiliLoginModule",
       "BiliLoginModule",
       "BiliLoginModule",
       BaseKind::plain,
       false,
       {{"fetchTicket", {{"crossDomainUrl", kText}}, promise}}},
      {"LocalAsr",
       "LocalAsrModule",
       "LocalAsr",
       BaseKind::eventEmitter,
       false,
       {{"getDeviceAsrProfile", {}, promise},
        {"getPluginStatus", {}, promise},
        {"downloadPlugin", {{"modelId", kText}, {"url", kText}, {"expectedSha256", kText}}, promise},
        {"cancelPluginDownload", {}, promise},
        {"uninstallPlugin", {{"modelId", kText}}, promise},
        {"clearPartialDownload", {{"modelId", kText}}, promise},
        {"transcribeLocal",
         {{"modelId", kText},
          {"engineType", kText},
          {"audioUrl", kText},
          {"headers", kDictionary},
          {"options", kDictionary}},
         promise},
        {"prepareAudioForCloud", {{"audioUrl", kText}, {"headers", kDictionary}}, promise},
        {"cleanupTempFile", {{"filePath", kText}}, promise}}},
      {"PublicDownloads",
       "PublicDownloadsModule",
       "PublicDownloads",
       BaseKind::plain,
       false,
       {{"saveToDownloads", {{"localUri", kText}, {"displayName", kText}, {"mimeType", kText}}, promise},
        {"openPublicDownload", {{"uri", kText}, {"mimeType", kText}}, promise},
        {"deletePublicDownload", {{"uri", kText}}, promise}}},
      {"HlsDownloader",
       "HlsDownloaderModule",
       "HlsDownloader",
       BaseKind::eventEmitter,
       false,
       {{"downloadToMp4",
         {{"taskId", kText}, {"m3u8Url", kText}, {"outputUri", kText}, {"headers", kDictionary}},
         promise},
        {"cancelDownload", {{"taskId", kText}}},
        {"pauseDownload", {{"taskId", kText}}},
        {"cleanupTask", {{"taskId", kText}}}}},
      {"SecureVault",
       "SecureVaultModule",
       "SecureVault",
       BaseKind::plain,
       false,
       {{"encrypt", {{"plain", kText}}, promise}, {"decrypt", {{"payload", kText}}, promise}}},
      {"CalendarExport",
       "CalendarExportModule",
       "CalendarExport",
       BaseKind::plain,
       false,
       {{"insertEvent",
         {{"title", kText},
          {"startMs", kNumber},
          {"endMs", kNumber},
          {"location", kText},
          {"description", kText},
          {"allDay", kBoolean}},
         promise}}},
      {"LocalReminder",
       "LocalReminderModule",
       "LocalReminder",
       BaseKind::plain,
       false,
       {{"scheduleReminder", {{"id", kText}, {"triggerAtMs", kNumber}, {"title", kText}, {"body", kText}}, promise},
        {"cancelReminder", {{"id", kText}}, promise},
        {"cancelAllReminders", {}, promise}}},
      {"MediaProbe",
       "MediaProbeModule",
       "MediaProbe",
       BaseKind::plain,
       false,
       {{"getDurationSeconds", {{"urlString", kText}, {"headers", kDictionary}}, promise}}},
      {"MediaTrim",
       "MediaTrimModule",
       "MediaTrim",
       BaseKind::plain,
       false,
       {{"trimMp4",
         {{"sourceUri", kText}, {"startMs", kNumber}, {"endMs", kNumber}, {"displayName", kText}},
         promise}}},
      {"VideoSnapshot",
       "VideoSnapshotModule",
       "VideoSnapshot",
       BaseKind::plain,
       true,
       {{"captureVideoFrame", {{"viewTag", kViewTag}, {"filenameHint", kText}}, promise},
        {"captureViewBitmap", {{"viewTag", kViewTag}, {"filenameHint", kText}, {"saveToGallery", kBoolean}}, promise},
        {"extractVideoThumbnail", {{"videoUrl", kText}}, promise}}},
      {"RadioServiceModule",
       "RadioServiceModule",
       "RadioServiceModule",
       BaseKind::eventEmitter,
       true,
       {{"updateMedia",
         {{"title", kText}, {"cover", kText}, {"isPlaying", kBoolean}, {"position", kNumber}, {"duration", kNumber}}},
        {"updateMediaEx",
         {{"title", kText},
          {"cover", kText},
          {"artist", kText},
          {"album", kText},
          {"isPlaying", kBoolean},
          {"position", kNumber},
          {"duration", kNumber}}},
        {"syncPosition", {{"positionSec", kNumber}}},
        {"setPlaybackMeta", {{"rate", kNumber}, {"isLive", kBoolean}}},
        {"setFavoriteState", {{"active", kBoolean}}},
        {"updateLyric", {{"text", kText}}},
        {"end", {}}}},
      {"RoredeNimQChat",
       "RoredeNimQChatModule",
       "RoredeNimQChat",
       BaseKind::eventEmitter,
       false,
       {{"connect", {{"appKey", kText}, {"account", kText}, {"token", kText}}, promise},
        {"subscribe", {{"serverId", kText}}, promise},
        {"subscribeBatch", {{"serverIds", kTextArray}}, promise},
        {"send", {{"serverId", kText}, {"channelId", kText}, {"text", kText}, {"extJson", kText}}, promise},
        {"sendCustom", {{"serverId", kText}, {"channelId", kText}, {"attachment", kText}, {"extJson", kText}}, promise},
        {"getRTCChannelOnlineMembers", {{"serverId", kText}, {"channelId", kText}}, promise},
        {"status", {}, promise},
        {"disconnect", {}}}},
      {"RoredeNimChatroom",
       "RoredeNimChatroomModule",
       "RoredeNimChatroom",
       BaseKind::eventEmitter,
       false,
       {{"connect", {{"appKey", kText}, {"account", kText}, {"token", kText}, {"roomId", kText}}, promise},
        {"connectChannel",
         {{"channelKey", kText}, {"appKey", kText}, {"account", kText}, {"token", kText}, {"roomId", kText}},
         promise},
        {"connectChannelAuto",
         {{"channelKey", kText},
          {"appKey", kText},
          {"account", kText},
          {"token", kText},
          {"roomId", kText},
          {"autoReconnect", kBoolean}},
         promise},
        {"fetchChannelHistory", {{"channelKey", kText}, {"limit", kInteger}, {"anchorTime", kNumber}}, promise},
        {"switchChannelRoom",
         {{"channelKey", kText}, {"appKey", kText}, {"account", kText}, {"token", kText}, {"nextRoomId", kText}},
         promise},
        {"send", {{"text", kText}, {"customJson", kText}}, promise},
        {"disconnect", {}},
        {"disconnectChannel", {{"channelKey", kText}}},
        {"status", {}, promise},
        {"channelStatus", {{"channelKey", kText}}, promise}}},
  };
  return modules;
}

// Kept apart from the bridge table so that each has its own counts, and so that one test can
// append these rows to the others and check that they are declared last.
const std::vector<Module>& rtcModules() {
  static const std::vector<Module> modules = {
      {"TalvixRtc",
       "TalvixRtc",
       "TalvixRtc",
       BaseKind::eventEmitter,
       true,
       {{"requestPermissions", {}, promise},
        {"createEngine", {{"appId", kNumber}, {"appSign", kText}, {"scenario", kInteger}}, promise},
        {"destroyEngine", {}, promise},
        {"startPreview", {{"mirror", kBoolean}}, promise},
        {"stopPreview", {}, promise},
        {"loginRoom", {{"roomId", kText}, {"userId", kText}, {"userName", kText}}, promise},
        {"logoutRoom", {{"roomId", kText}}, promise},
        {"startPublishingStream", {{"streamId", kText}}, promise},
        {"stopPublishingStream", {}, promise},
        {"startPlayingStream", {{"streamId", kText}}, promise},
        {"stopPlayingStream", {{"streamId", kText}}, promise},
        {"muteMicrophone", {{"mute", kBoolean}}},
        {"mutePlayStreamAudio", {{"streamId", kText}, {"mute", kBoolean}}},
        {"enableCamera", {{"enable", kBoolean}}},
        {"useFrontCamera", {{"front", kBoolean}}},
        {"setAudioRouteToSpeaker", {{"speaker", kBoolean}}},
        {"getAudioRoute", {}, promise},
        {"startSoundLevelMonitor", {{"intervalMs", kInteger}}},
        {"stopSoundLevelMonitor", {}},
        {"setKeepScreenOn", {{"enable", kBoolean}}}}},
      {"TalvixVideoView",
       "TalvixVideoViewManager",
       "TalvixVideoViewManager",
       BaseKind::viewManager,
       true,
       {},
       {{"streamRole", "NSString"}, {"streamId", "NSString"}, {"viewMode", "NSString"}, {"active", "BOOL"}}},
  };
  return modules;
}

// The method text the host reads: each selector part with its argument's
// type and name; the first part is the JavaScript name, the others the
// argument names; a promise method ends with the resolve and reject parts.
std::string methodText(const Method& method) {
  // For updateStreamUrl this gives "updateStreamUrl:(NSString *)sid newUrl:(NSString *)newUrl". A
  // method with neither arguments nor a promise, such as end, stays the bare name without a colon.
  std::string text = method.name;
  for (size_t i = 0; i < method.arguments.size(); ++i) {
    const Argument& argument = method.arguments[i];
    // The first argument gets no label, because the method's name already stands before its colon.
    if (i > 0) text += std::string(" ") + argument.name;
    text += std::string(":(") + argument.type + ")" + argument.name;
  }
  if (method.promise) {
    // Without arguments the method's name takes the place of the resolver label, so getState
    // becomes "getState:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject".
    // With one, as in stopRecording, the text goes on after the argument with " resolver:".
    text += method.arguments.empty() ? ":" : " resolver:";
    text += "(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject";
  }
  return text;
}

// Returns null when no class of that name is declared, so callers check before they read. The
// pointer leads into the registry's own list, which is why the loop takes each declaration by
// reference: the address of a copy would be dead on return.
const jshost::ModuleDeclaration* declarationOf(const char* className) {
  for (const auto& declaration : jshost::moduleDeclarations()) {
    if (declaration.className == className) return &declaration;
  }
  return nullptr;
}

size_t methodCount(const std::vector<Module>& modules) {
  size_t count = 0;
  for (const Module& module : modules) count += module.methods.size();
  return count;
}

// The declaration order of the given classes among all declarations.
std::vector<std::string> declaredOrder(const std::vector<Module>& modules) {
  std::vector<std::string> order;
  // The registry drives the outer loop, so the result has its order and not the table's; with the
  // loops swapped, the order check could not notice a moved declaration. A class declared twice
  // appears twice and a missing one not at all, and either makes the comparison with classNames
  // fail. Declarations outside the table are passed over.
  for (const auto& declaration : jshost::moduleDeclarations()) {
    for (const Module& module : modules) {
      if (declaration.className == module.className) order.emplace_back(declaration.className);
    }
  }
  return order;
}

std::vector<std::string> classNames(const std::vector<Module>& modules) {
  std::vector<std::string> names;
  for (const Module& module : modules) names.emplace_back(module.className);
  return names;
}

// A failed ASSERT leaves only this function, so the calling loop still goes on to the next module.
// The trace names the class in every failure, as the checks themselves are the same for each row.
void expectDeclared(const Module& expected) {
  SCOPED_TRACE(expected.className);
  const jshost::ModuleDeclaration* declared = declarationOf(expected.className);
  // Everything below reads through this pointer, so a missing declaration has to stop here.
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->jsName(), expected.jsName);
  EXPECT_EQ(declared->exportedName, expected.exportedName);
  EXPECT_EQ(declared->kind, expected.kind);
  EXPECT_EQ(declared->requiresMainQueueSetup, expected.mainQueue);
  // View managers answer their component's name; every other module answers
  // nothing and so goes by its exported name (TalvixRtc names itself).
  if (expected.kind == BaseKind::viewManager || std::string_view(expected.className) == "TalvixRtc") {
    // The component's name comes from here and not from the exported name, which for a view
    // manager carries the Manager ending.
    EXPECT_EQ(declared->moduleName, expected.jsName);
  } else {
    EXPECT_EQ(declared->moduleName, "");
  }

  // The loop indexes both lists with one counter, so unequal lengths must end the check before it
  // starts.
  ASSERT_EQ(declared->methods.size(), expected.methods.size());
  for (size_t i = 0; i < expected.methods.size(); ++i) {
    const Method& method = expected.methods[i];
    const jshost::MethodDeclaration& declaredMethod = declared->methods[i];
    SCOPED_TRACE(method.name);
    EXPECT_EQ(declaredMethod.jsName, "");
    EXPECT_FALSE(declaredMethod.isSync);
    // The text is compared as written first and parsed afterwards, so a failure shows whether the
    // declaration or the host's reading of it differs from the table.
    EXPECT_EQ(declaredMethod.methodText, methodText(method));
    auto parsed = jshost::parseMethodText(declaredMethod.methodText, declaredMethod.jsName);
    // The parse can fail, and the lines below read through its result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->jsName, method.name);
    EXPECT_EQ(parsed->promise, method.promise);
    // The resolve and reject blocks are not counted as arguments; they show only in the promise
    // flag. For downloadPlugin the parser must give three types and a true flag, not five types.
    ASSERT_EQ(parsed->argTypes.size(), method.arguments.size());
    for (size_t a = 0; a < method.arguments.size(); ++a) {
      // The expected type is the host's own mapping of the table's text, so the table needs only
      // the declared spellings and not the argument types they lead to.
      EXPECT_EQ(parsed->argTypes[a], jshost::argTypeForDeclaredType(method.arguments[a].type));
      EXPECT_EQ(parsed->argNames[a], method.arguments[a].name);
    }
  }

  // Same rule as for the methods: equal lengths first, since the loop reads both lists by
  // position.
  ASSERT_EQ(declared->properties.size(), expected.properties.size());
  for (size_t i = 0; i < expected.properties.size(); ++i) {
    EXPECT_EQ(declared->properties[i].name, expected.properties[i].first);
    EXPECT_EQ(declared->properties[i].typeName, expected.properties[i].second);
  }
  // Compared as whole lists, so both order and number count. The views built here point at the
  // table's string literals, which last as long as the program.
  EXPECT_EQ(declared->constants, std::vector<std::string_view>(expected.constants.begin(), expected.constants.end()));
}

TEST(BridgeTable, DeclaresTheTwentyClassesOnceEachInOrder) {
  // The number is written out so that a row can't be added to or dropped from the table unnoticed.
  // A new class needs its row, this count and the right place in the order.
  EXPECT_EQ(bridgeModules().size(), 20u);
  EXPECT_EQ(declaredOrder(bridgeModules()), classNames(bridgeModules()));
}

TEST(BridgeTable, DeclaresSixtyNineMethodsAsTheTableSays) {
  // Counts the table and not the registry; expectDeclared then ties the two together row by row.
  // View managers add nothing to the sum, as their rows have properties but no methods.
  EXPECT_EQ(methodCount(bridgeModules()), 69u);
  for (const Module& module : bridgeModules()) expectDeclared(module);
}

TEST(BridgeTable, TalvixRtcDeclaresTwentyMethodsAndItsViewAfterTheBridge) {
  // Stops with a plain message when the class is absent, before the comparisons that depend on it.
  ASSERT_TRUE(declarationOf("TalvixRtc")) << "TalvixRtc lost its declaration";
  // All twenty belong to TalvixRtc itself, since the row for its view lists no methods.
  EXPECT_EQ(methodCount(rtcModules()), 20u);
  for (const Module& module : rtcModules()) expectDeclared(module);
  // A copy, because the shared table is const and the other tests count its rows. With the two
  // rows appended it has 22 classes, and the order check passes only if both are declared after
  // the 20 of the bridge, TalvixRtc first.
  std::vector<Module> all = bridgeModules();
  all.insert(all.end(), rtcModules().begin(), rtcModules().end());
  EXPECT_EQ(declaredOrder(all), classNames(all));
}

TEST(BridgeTable, EveryBoundClassImplementsItsDeclaration) {
  // Modules bind themselves as they are built; until every one exists this
  // lists those still missing and passes. Once all are built the list is
  // empty: "all bound".
  std::vector<std::string> unbound;
  // Walks every declaration in the registry and not just the rows of the tables, so a class
  // missing from both tables is checked here as well.
  for (const auto& declaration : jshost::moduleDeclarations()) {
    const jshost::ModuleBinding* binding = jshost::bindingForClass(declaration.className);
    if (!binding) {
      // A class without a binding is only noted, and the loop moves on, since there is nothing to
      // compare its declaration with.
      unbound.emplace_back(declaration.className);
      continue;
    }
    // checkBinding answers with a list of messages, and comparing it with an empty list makes a
    // failure print them.
    EXPECT_EQ(jshost::checkBinding(declaration, *binding), std::vector<std::string>{}) << declaration.className;
  }
  std::string report = unbound.empty() ? "all bound" : "not yet bound:";
  for (const std::string& name : unbound) report += " " + name;
  std::cout << report << "\n";
  // Puts the same line into the XML or JSON result that GoogleTest can write, where console output
  // may not be kept.
  RecordProperty("unbound", report);
}

}  // namespace
