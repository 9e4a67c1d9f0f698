// The signed-out screen: one card over an animated background, switching
// among sign-in, account creation and the reset-link request.

import { useMemo, useState, type ReactNode } from "react";
import { ForgotCard } from "./OtherCards";
import { RegisterCard } from "./RegisterCard";
import { SignInCard } from "./SignInCard";

type CardState = "login" | "register" | "forgot";

function Backdrop() {
  const dots = useMemo(
    () =>
      Array.from({ length: 20 }, () => ({
        left: Math.random() * 100,
        top: Math.random() * 100,
        duration: 15 + Math.random() * 15,
        delay: Math.random() * 10,
      })),
    [],
  );
  return (
    <div className="pointer-events-none absolute inset-0 overflow-hidden" aria-hidden>
      <div className="hl-blobs absolute inset-0">
        <div className="hl-card-glow absolute -left-40 -top-40 h-[520px] w-[520px] rounded-full bg-gradient-to-br from-indigo-500/10 to-violet-500/10 blur-3xl" style={{ animationDuration: "22s" }} />
        <div className="hl-card-glow absolute -right-32 top-1/3 h-[460px] w-[460px] rounded-full bg-gradient-to-br from-purple-500/10 to-pink-500/8 blur-3xl" style={{ animationDuration: "25s" }} />
        <div className="hl-card-glow absolute -bottom-48 left-1/4 h-[500px] w-[500px] rounded-full bg-gradient-to-br from-indigo-500/8 to-violet-500/10 blur-3xl" style={{ animationDuration: "30s" }} />
      </div>
      <div className="hl-atoms absolute inset-0">
        {dots.map((d, i) => (
          <span
            key={i}
            className="hl-rise absolute h-1 w-1 rounded-full bg-indigo-300/60"
            style={{ left: `${d.left}%`, top: `${d.top}%`, animationDuration: `${d.duration}s`, animationDelay: `${d.delay}s` }}
          />
        ))}
      </div>
    </div>
  );
}

export function CardFrame({ children }: { children: ReactNode }) {
  return (
    <div
      className="hl-card-rise hl-card-frame relative w-full max-w-[448px] rounded-2xl border border-white/10 p-8 backdrop-blur-[20px] sm:p-10"
      style={{ background: "var(--hl-card)" }}
    >
      {children}
    </div>
  );
}

export function AuthScreen() {
  const [card, setCard] = useState<CardState>("login");
  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      <Backdrop />
      <main className="relative z-10 flex min-h-0 flex-1 overflow-y-auto">
        <div className="m-auto flex w-full justify-center p-6">
          <CardFrame>
            {/* Each card slides in as it replaces the one before. */}
            <div key={card} className="hl-card-slide" data-card={card}>
                {card === "login" && <SignInCard onRegister={() => setCard("register")} onForgot={() => setCard("forgot")} />}
                {card === "register" && <RegisterCard onSignIn={() => setCard("login")} />}
                {card === "forgot" && <ForgotCard onBack={() => setCard("login")} />}
            </div>
          </CardFrame>
        </div>
      </main>
    </div>
  );
}
