// The appearance fields as the lock-screen views read them.

import { useSettingsStore } from "../../stores/settings";
import { cardStyleById } from "./catalogue";
import { useEffect, useState } from "react";
import { supabase } from "../../auth/client";
import { useAuthStore } from "../../auth/store";
import { thisPcId, thisPcRows, type DeviceRow } from "../../stores/connection";

/** The style class of notification cards in the user's chosen card style. */
export function useCardClass(): string {
  const id = useSettingsStore((s) => s.card_style);
  return cardStyleById(id).cls;
}


/** The model of this PC's paired iPhone as the phone app wrote it into its device row; null while unknown. */
export function useDeviceModel(): string | null {
  const uid = useAuthStore((s) => s.user?.id ?? null);
  const [model, setModel] = useState<string | null>(null);
  useEffect(() => {
    setModel(null);
    if (!uid) return;
    let live = true;
    void (async () => {
      try {
        const [{ data }, pcId] = await Promise.all([supabase.from("devices").select("id, device_uuid, device_type, paired_to, device_model").eq("user_id", uid), thisPcId()]);
        const m = thisPcRows((data ?? []) as Array<DeviceRow & { device_model?: unknown }>, pcId).phone?.device_model;
        if (live && typeof m === "string") setModel(m);
      } catch {
        /* unknown model: the automatic notch stays the island */
      }
    })();
    return () => {
      live = false;
    };
  }, [uid]);
  return model;
}
