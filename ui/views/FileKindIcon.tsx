import { fileKind } from "./activity";
import { ArchiveIcon, FileIcon, ImageIcon, MusicIcon, TerminalIcon, VideoIcon } from "./icons";

export function FileKindIcon({ name, command, size = 18 }: { name: string | null | undefined; command?: boolean; size?: number }) {
  if (command) return <TerminalIcon size={size} />;
  const k = fileKind(name);
  const Icon = k === "image" ? ImageIcon : k === "video" ? VideoIcon : k === "audio" ? MusicIcon : k === "archive" ? ArchiveIcon : FileIcon;
  return <Icon size={size} />;
}
