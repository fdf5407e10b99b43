// What the user is told beside the log, pelto having no window: a notification for each
// volume, with the ways to show and to eject it, and one for each archive refused.
#pragma once

#include <string>
#include <vector>

#include "archive_view.h"

// Announces the volume of the archive at archivePath; it stays until withdrawn. Announced
// again, it comes back under the same notification.
void announceVolume(const std::string &archivePath);
void withdrawVolumeAnnouncement(const std::string &archivePath);

// What the user chose on a notification: the volume of the archive at archivePath shown, or
// ejected; None for any other notification or action.
enum class VolumeChoice { None, Show, Eject };
VolumeChoice volumeChoiceOf(const std::string &identifier, const std::string &action, std::string &archivePath);
// Whether the notification is a volume's announcement, and of which archive.
bool isVolumeAnnouncement(const std::string &identifier, std::string &archivePath);

// Each answers the line that is, or would be, on stderr for it, for the launch that asked.

// An archive that gives no volume: said on stderr and in a notification (why as words for
// the user: "it is a folder, not a file").
std::string tellCannotOpen(const std::string &path, const std::string &why);
// A volume whose mount failed; the host has said why on stderr already.
std::string tellCannotMount(const std::string &path, const std::string &why);
// An archive asked for in one view that is open already in the other: shown as it is.
std::string tellOpenInOtherView(const std::string &path, ArchiveView openIn, ArchiveView askedFor);
// The payloads of an archive open with its payloads as folders that stay files (each notice
// "Payload: it is an Apple Archive"), in one notification; the delegate has logged each.
void tellPayloadsStayFiles(const std::string &path, const std::vector<std::string> &notices);
