// The appearance fields as the lock-screen views read them.

import { useSettingsStore } from "../../stores/settings";
import { cardStyleById } from "./catalogue";
import { usePhoneModel } from "../../stores/connection";

/** The style class of notification cards in the user's chosen card style. */
export function useCardClass(): string {
  const id = useSettingsStore((s) => s.card_style);
  return cardStyleById(id).cls;
}


/** The model of this PC's paired iPhone as the phone app wrote it into its device row; null while unknown. */
export function useDeviceModel(): string | null {
  return usePhoneModel();
}
