/*
 * Tells the user about archives through desktop notifications and turns a choice made on one back
 * into an archive path. The identifier carries the link between the two: a kind of notice followed
 * by the path, so no table of live notifications is kept here. Announcing and withdrawing build
 * the same "volume " identifier, and volumeChoiceOf takes it apart again. The refusals and
 * warnings share tellUser, under identifiers with other beginnings, so that a choice on one of
 * them maps to no volume.
 */
#include "user_notices.h"

#include <cctype>
#include <cstdio>

#include <Foundation/NSUserNotification.h>

#include "PeltoController.h"

namespace {

constexpr const char *kEjectAction = "eject";
constexpr const char *kVolumePrefix = "volume ";  // a volume's notification: this and its archive's path

// "it is a folder" as a notification's line: "It is a folder."
std::string sentence(std::string text) {
    // The cast matters: toupper and ispunct are undefined for a negative char, which a UTF-8 byte
    // can be. A text such as "/Volumes/x: is not empty" keeps its first character and only gains
    // the full stop.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && !std::ispunct(static_cast<unsigned char>(text.back()))) text += '.';
    return text;
}

void tellUser(const std::string &identifier, const std::string &title, const std::string &why) {
    NSUserNotification note;
    note.identifier = identifier;
    note.title = title;
    note.informativeText = sentence(why);
    NSUserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
}

}  // namespace

void announceVolume(const std::string &archivePath) {
    const std::string fileName = PeltoController::fileNameOf(archivePath);
    NSUserNotification note;
    note.identifier = kVolumePrefix + archivePath;
    note.title = fileName + " is open";
    note.informativeText = "Its volume is " + PeltoController::mountPointFor(fileName) + ". Eject it when you are done.";
    // A click on the notification shows the volume; a service that lists actions (dunst's
    // menu) lists that one as Show.
    note.actions = {{NSUserNotificationDefaultActionIdentifier, "Show"}, {kEjectAction, "Eject"}};
    note.persistent = true;  // the way to eject: pelto has no window
    NSUserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
}

void withdrawVolumeAnnouncement(const std::string &archivePath) {
    NSUserNotificationCenter::defaultUserNotificationCenter().removeDeliveredNotification(kVolumePrefix + archivePath);
}

// Strips the seven characters of "volume ", so "volume /tmp/a.xar" gives "/tmp/a.xar". On false,
// archivePath is left as it was.
bool isVolumeAnnouncement(const std::string &identifier, std::string &archivePath) {
    if (!identifier.starts_with(kVolumePrefix)) return false;
    archivePath = identifier.substr(std::string(kVolumePrefix).size());
    return true;
}

// An unknown action on a volume's notification gives None with archivePath already filled in, so
// callers must go by the answer, not by the path.
VolumeChoice volumeChoiceOf(const std::string &identifier, const std::string &action, std::string &archivePath) {
    if (!isVolumeAnnouncement(identifier, archivePath)) return VolumeChoice::None;
    if (action == kEjectAction) return VolumeChoice::Eject;
    if (action == NSUserNotificationDefaultActionIdentifier) return VolumeChoice::Show;
    return VolumeChoice::None;
}

std::string tellCannotOpen(const std::string &path, const std::string &why) {
    const std::string said = "pelto: cannot open " + path + ": " + why;
    std::fprintf(stderr, "%s\n", said.c_str());
    tellUser("refused " + path, "Cannot open " + PeltoController::fileNameOf(path), why);
    return said;
}

std::string tellCannotMount(const std::string &path, const std::string &why) {
    tellUser("failed " + path, "Cannot mount " + PeltoController::fileNameOf(path), why);
    // Here why begins with the mount point, so path goes into the notification alone.
    return "pelto: cannot mount " + why;  // the host's line
}

std::string tellOpenInOtherView(const std::string &path, ArchiveView openIn, ArchiveView askedFor) {
    const std::string why =
        "open already " + std::string(payloadsShown(openIn)) + "; eject it to " + std::string(openingIn(askedFor));
    const std::string said = "pelto: " + path + " is " + why;
    std::fprintf(stderr, "%s\n", said.c_str());
    tellUser("other view " + path, PeltoController::fileNameOf(path) + " is open already", "it is " + why);
    return said;
}

void tellPayloadsStayFiles(const std::string &path, const std::vector<std::string> &notices) {
    if (notices.empty()) return;
    const std::string fileName = PeltoController::fileNameOf(path);
    std::string why;
    // Two notices become "the payload at A: ...; the payload at B: ...", and sentence() then
    // capitalises only the first "the".
    for (const std::string &notice : notices) why += (why.empty() ? "the payload at " : "; the payload at ") + notice;
    tellUser("payloads " + path,
             notices.size() == 1 ? "A payload of " + fileName + " stays a file"
                                 : std::to_string(notices.size()) + " payloads of " + fileName + " stay files",
             why);
}
