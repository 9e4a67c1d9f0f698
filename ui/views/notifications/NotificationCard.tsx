// One mirrored notification in the look of an iPhone lock-screen card, which
// swipes left to clear; and the stack that stands for a collapsed app group.

import { motion, useMotionValue, useTransform, type MotionValue, type PanInfo } from "motion/react";
import type { AncsNotification } from "../../stores/ancs";
import { Cross } from "../glyphs";
import { AppIcon } from "./AppIcon";
import { displayAppName, notificationTime, relativeTime, type AppGroup } from "./grouping";

export const SWIPE_DISMISS_PX = -96;
export const SWIPE_DISMISS_VELOCITY = -650;

/** Whether a release of the drag clears the card. */
export function releaseDismisses(offsetX: number, velocityX: number): boolean {
  return offsetX < SWIPE_DISMISS_PX || velocityX < SWIPE_DISMISS_VELOCITY;
}

interface CardProps {
  n: AncsNotification;
  stackCount?: number;
  onDismiss(): void;
  onPositive(): void;
  onTap?: () => void;
  hideActions?: boolean;
  x?: MotionValue<number>;
  variant?: "liquid" | "glass";
  cardClass: string;
  now: number;
}

export function NotificationCard({ n, stackCount, onDismiss, onPositive, onTap, hideActions, x: shared, variant = "liquid", cardClass, now }: CardProps) {
  const own = useMotionValue(0);
  const x = shared ?? own;
  const opacity = useTransform(x, [-300, -120, 0], [0.25, 0.9, 1]);
  const clearOpacity = useTransform(x, [-130, -36], [1, 0]);
  const cls = variant === "glass" ? "card-frosted" : cardClass;
  const name = displayAppName(n.app_name);
  const heading = n.title || n.subtitle;
  const positive = n.category === 1 ? (n.positive_action_label ? "Accept" : "") : (n.positive_action_label ?? "");
  const negative = n.category === 1 ? (n.negative_action_label ? "Decline" : "") : (n.negative_action_label ?? "");
  const showActions = !hideActions && (stackCount === undefined || stackCount <= 1) && (positive !== "" || negative !== "");
  return (
    <div className="relative" data-testid="notification-card" data-uid={n.uid}>
      <motion.div style={{ opacity: clearOpacity }} className="pointer-events-none absolute right-3 top-1/2 flex -translate-y-1/2 items-center gap-1 rounded-full bg-red-500 px-3 py-1.5 text-xs font-semibold text-white">
        <Cross size={12} /> Clear
      </motion.div>
      <motion.div
        drag="x"
        dragConstraints={{ left: -300, right: 0 }}
        dragElastic={{ left: 0.35, right: 0.05 }}
        dragSnapToOrigin
        style={{ x, opacity, borderRadius: 22, cursor: onTap ? "pointer" : "grab" }}
        onDragEnd={(_e: unknown, info: PanInfo) => {
          if (releaseDismisses(info.offset.x, info.velocity.x)) onDismiss();
        }}
        onTap={() => onTap?.()}
        className={`${cls} px-4 py-3.5 text-white`}
      >
        <div className="flex gap-3">
          <AppIcon appId={n.app_id} name={name} size={40} category={n.category} />
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <span className="min-w-0 flex-1 truncate text-[12.5px] font-medium text-gray-300">{name}</span>
              {stackCount !== undefined && stackCount > 1 && (
                <span className="rounded-full bg-white/15 px-1.5 text-[11px] font-semibold" data-testid="stack-count">{stackCount}</span>
              )}
              <span className="shrink-0 text-xs text-gray-400">{relativeTime(notificationTime(n), now)}</span>
            </div>
            {heading && <div className="truncate text-[14.5px] font-semibold text-white">{heading}</div>}
            {n.title && n.subtitle && <div className="truncate text-[13px] font-medium text-gray-200">{n.subtitle}</div>}
            {n.message && <div className="line-clamp-3 break-words text-[13.5px] text-gray-100">{n.message}</div>}
            {showActions && (
              <div className="mt-2.5 flex gap-2">
                {positive && (
                  <button
                    type="button"
                    onPointerDownCapture={(e) => e.stopPropagation()}
                    onClick={(e) => {
                      e.stopPropagation();
                      onPositive();
                    }}
                    className={n.category === 1 ? "rounded-lg bg-green-500 px-3 py-1 text-xs font-semibold text-white" : "rounded-lg border border-indigo-400/50 bg-indigo-500/20 px-3 py-1 text-xs font-semibold text-indigo-100"}
                  >
                    {positive}
                  </button>
                )}
                {negative && (
                  <button
                    type="button"
                    onPointerDownCapture={(e) => e.stopPropagation()}
                    onClick={(e) => {
                      e.stopPropagation();
                      onDismiss();
                    }}
                    className={n.category === 1 ? "rounded-lg bg-red-500 px-3 py-1 text-xs font-semibold text-white" : "rounded-lg border border-white/25 bg-white/10 px-3 py-1 text-xs font-semibold text-white hover:border-red-400 hover:bg-red-500/30"}
                  >
                    {negative}
                  </button>
                )}
              </div>
            )}
          </div>
        </div>
      </motion.div>
    </div>
  );
}

interface StackProps {
  group: AppGroup;
  onExpand(): void;
  onDismissAll(): void;
  onPositive(uid: number): void;
  now: number;
  hideActions?: boolean;
  cardClass: string;
}

export function GroupStack({ group, onExpand, onDismissAll, onPositive, now, hideActions, cardClass }: StackProps) {
  const x = useMotionValue(0);
  const first = group.items[0];
  const count = group.items.length;
  return (
    <motion.div layout className="relative" data-testid="group-stack" data-app={group.appId}>
      <NotificationCard
        n={first}
        stackCount={count}
        x={x}
        onDismiss={onDismissAll}
        onPositive={() => onPositive(first.uid)}
        onTap={count > 1 ? onExpand : undefined}
        hideActions={hideActions}
        cardClass={cardClass}
        now={now}
      />
      {count > 1 && <motion.div style={{ x, opacity: 0.75, height: 8, marginLeft: 24, marginRight: 24, borderBottomLeftRadius: 14, borderBottomRightRadius: 14 }} className={cardClass} />}
      {count > 2 && <motion.div style={{ x, opacity: 0.5, height: 8, marginLeft: 44, marginRight: 44, borderBottomLeftRadius: 10, borderBottomRightRadius: 10 }} className={cardClass} />}
    </motion.div>
  );
}
