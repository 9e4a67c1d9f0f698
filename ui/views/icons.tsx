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
