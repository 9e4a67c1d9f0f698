// The page's small line icons, drawn inline.
import type { SVGProps } from "react";

type P = SVGProps<SVGSVGElement> & { size?: number };
const base = (size = 16, rest: SVGProps<SVGSVGElement>) => ({
  width: size, height: size, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2,
  strokeLinecap: "round" as const, strokeLinejoin: "round" as const, "aria-hidden": true, ...rest,
});

export const MinimizeIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M5 12h14" /></svg>;
export const MaximizeIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><rect x="5" y="5" width="14" height="14" rx="1.5" /></svg>;
export const RestoreIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><rect x="4" y="8" width="12" height="12" rx="1.5" /><path d="M8 8V5.5A1.5 1.5 0 0 1 9.5 4H18.5A1.5 1.5 0 0 1 20 5.5V14.5A1.5 1.5 0 0 1 18.5 16H16" /></svg>
);
export const CloseIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M6 6l12 12M18 6L6 18" /></svg>;
export const EyeIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" /><circle cx="12" cy="12" r="3" /></svg>
);
export const EyeOffIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M3 3l18 18" /><path d="M10.6 5.1A10.6 10.6 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3.2 4.2M6.6 6.6A17 17 0 0 0 2 12s3.5 7 10 7a10 10 0 0 0 5.4-1.6" /><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2" /></svg>
);
export const SparkleIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z" /><path d="M19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z" /></svg>
);
export const CheckCircleIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><circle cx="12" cy="12" r="10" /><path d="M8 12.5l2.5 2.5L16 9.5" /></svg>
);
export const CircleIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><circle cx="12" cy="12" r="9" /></svg>;
export const ArrowLeftIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M19 12H5M11 6l-6 6 6 6" /></svg>;
export const MailCheckIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M22 12V6a2 2 0 0 0-2-2H4a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h8" /><path d="M22 6l-10 7L2 6" /><path d="M16 19l2 2 4-4" /></svg>
);
export const CheckIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M5 12.5l4.5 4.5L19 7.5" /></svg>;
export const LogOutIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4" /><path d="M16 17l5-5-5-5M21 12H9" /></svg>
);
export const AppleLogo = (r: SVGProps<SVGSVGElement>) => (
  <svg width={15} height={19} viewBox="0 0 15 19" aria-hidden {...r}>
    <path fill="currentColor" d="M12.4 10.1c0-2.3 1.9-3.4 2-3.5-1.1-1.6-2.8-1.8-3.4-1.8-1.4-.1-2.8.9-3.5.9-.7 0-1.8-.8-3-.8C3 4.9 1.6 5.8.8 7.2c-1.6 2.8-.4 6.9 1.1 9.2.8 1.1 1.7 2.3 2.9 2.3 1.2 0 1.6-.7 3-.7s1.8.7 3 .7 2-1.1 2.7-2.2c.9-1.3 1.2-2.5 1.2-2.6 0 0-2.3-.9-2.3-3.8zM10.2 3.3c.6-.8 1.1-1.8.9-2.8-.9 0-2 .6-2.7 1.4-.6.7-1.1 1.7-1 2.7 1 .1 2.1-.5 2.8-1.3z" />
  </svg>
);
export const GridIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><rect x="3" y="3" width="7" height="7" rx="1" /><rect x="14" y="3" width="7" height="7" rx="1" /><rect x="3" y="14" width="7" height="7" rx="1" /><rect x="14" y="14" width="7" height="7" rx="1" /></svg>
);
export const PhoneIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><rect x="6" y="2" width="12" height="20" rx="2.5" /><path d="M11 18h2" /></svg>
);
export const SendIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M22 2L11 13" /><path d="M22 2l-7 20-4-9-9-4z" /></svg>;
export const BellIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9" /><path d="M10.3 21a1.94 1.94 0 0 0 3.4 0" /></svg>
);
export const HistoryIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M3 12a9 9 0 1 0 3-6.7L3 8" /><path d="M3 3v5h5" /><path d="M12 7v5l4 2" /></svg>
);
export const MonitorIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><rect x="2" y="3" width="20" height="14" rx="2" /><path d="M8 21h8M12 17v4" /></svg>
);
export const WifiIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M5 12.55a11 11 0 0 1 14.08 0" /><path d="M1.42 9a16 16 0 0 1 21.16 0" /><path d="M8.53 16.11a6 6 0 0 1 6.95 0" /><path d="M12 20h.01" /></svg>
);
export const BluetoothIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M7 7l10 10-5 5V2l5 5L7 17" /></svg>;
export const CastIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M2 16.1A5 5 0 0 1 5.9 20M2 12.05A9 9 0 0 1 9.95 20M2 8V6a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-6" /><path d="M2 20h.01" /></svg>
);
export const GearIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" /></svg>
);
export const UserIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2" /><circle cx="12" cy="7" r="4" /></svg>
);
export const UnplugIcon = ({ size, ...r }: P) => (
  <svg {...base(size, r)}><path d="M19 5l3-3M2 22l3-3M6.3 20.3a2.4 2.4 0 0 0 3.4 0L12 18l-6-6-2.3 2.3a2.4 2.4 0 0 0 0 3.4zM7.5 13.5L10 11M10.5 16.5L13 14M12 6l6 6 2.3-2.3a2.4 2.4 0 0 0 0-3.4l-2.6-2.6a2.4 2.4 0 0 0-3.4 0z" /></svg>
);
export const DownloadIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3" /></svg>;
export const TrendIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M22 7l-8.5 8.5-5-5L2 17" /><path d="M16 7h6v6" /></svg>;
export const FileIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" /><path d="M14 2v6h6" /></svg>;
export const ImageIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><rect x="3" y="3" width="18" height="18" rx="2" /><circle cx="9" cy="9" r="2" /><path d="M21 15l-5-5L5 21" /></svg>;
export const VideoIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M23 7l-7 5 7 5z" /><rect x="1" y="5" width="15" height="14" rx="2" /></svg>;
export const MusicIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M9 18V5l12-2v13" /><circle cx="6" cy="18" r="3" /><circle cx="18" cy="16" r="3" /></svg>;
export const ArchiveIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><rect x="2" y="3" width="20" height="5" rx="1" /><path d="M4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8M10 12h4" /></svg>;
export const TerminalIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M4 17l6-6-6-6M12 19h8" /></svg>;
export const FolderIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" /></svg>;
export const ArrowRightIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M5 12h14M13 6l6 6-6 6" /></svg>;
export const ArrowUpIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M12 19V5M6 11l6-6 6 6" /></svg>;
export const ArrowDownIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M12 5v14M6 13l6 6 6-6" /></svg>;
export const PauseIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M8 5v14M16 5v14" /></svg>;
export const PlayIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M6 4l14 8-14 8z" /></svg>;
export const TrashIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M3 6h18M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6" /></svg>;
export const ClockIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><circle cx="12" cy="12" r="10" /><path d="M12 6v6l4 2" /></svg>;
export const XCircleIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><circle cx="12" cy="12" r="10" /><path d="M15 9l-6 6M9 9l6 6" /></svg>;
export const SearchIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><circle cx="11" cy="11" r="8" /><path d="M21 21l-4.35-4.35" /></svg>;
export const PencilIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M17 3a2.8 2.8 0 1 1 4 4L7.5 20.5 2 22l1.5-5.5z" /></svg>;
export const ExternalIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6M15 3h6v6M10 14L21 3" /></svg>;
export const InfoIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><circle cx="12" cy="12" r="10" /><path d="M12 16v-4M12 8h.01" /></svg>;
/** The circled "i" of the iPhone's Bluetooth list, drawn in the text it stands in. */
export const InfoMark = () => <InfoIcon size={13} role="img" aria-hidden={false} aria-label="info" className="inline-block align-[-2px]" />;
export const AlertIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0zM12 9v4M12 17h.01" /></svg>;
export const WifiOffIcon = ({ size, ...r }: P) => <svg {...base(size, r)}><path d="M1 1l22 22M16.7 11.1A11 11 0 0 1 19 12.6M5 12.6a11 11 0 0 1 5.2-2.5M10.7 5.1A16 16 0 0 1 22.6 9M1.4 9a16 16 0 0 1 4.4-2.7M8.5 16.1a6 6 0 0 1 7 0M12 20h.01" /></svg>;
export const SpinnerIcon = ({ size, className, ...r }: P) => (
  <svg {...base(size, r)} className={`animate-spin ${className ?? ""}`}><path d="M21 12a9 9 0 1 1-6.2-8.6" /></svg>
);
