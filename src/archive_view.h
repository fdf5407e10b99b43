// The two ways a volume shows an archive: its installer payloads as the files they are, or
// each as a folder holding the tree inside it (the view pkgutil calls --expand-full).
#pragma once

#include <string_view>

enum class ArchiveView { PayloadsAsFiles, PayloadsAsFolders };

// The option that asks for folders, which is also the hint its files are opened with.
inline constexpr std::string_view kPayloadsAsFoldersOption = "expand-full";

inline ArchiveView archiveViewOfHint(std::string_view hint) {
    return hint == kPayloadsAsFoldersOption ? ArchiveView::PayloadsAsFolders : ArchiveView::PayloadsAsFiles;
}

// How a volume of that view shows its payloads, and how to ask for it: "with its payloads
// as files", "open it with its payloads as files".
inline std::string_view payloadsShown(ArchiveView view) {
    return view == ArchiveView::PayloadsAsFolders ? "with its payloads as folders" : "with its payloads as files";
}
inline std::string_view openingIn(ArchiveView view) {
    return view == ArchiveView::PayloadsAsFolders ? "open it expanded" : "open it with its payloads as files";
}
