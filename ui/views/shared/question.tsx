// The page's questions, asked in its own dialog rather than the browser's
// window.confirm: a native confirm stops the page's script until it is
// answered and looks like the browser's, not the window's. `ask` returns at
// once with a promise of the answer; questions asked together are put one
// after the other.

import { create } from "zustand";
import * as G from "../glyphs";
import { ConfirmDialog } from "./ConfirmDialog";

export interface Question {
  title: string;
  text: string;
  /** The action's label; Cancel is the other answer. */
  yes: string;
}

interface Asked extends Question {
  id: number;
  answer(yes: boolean): void;
}

let nextId = 1;

const useQuestions = create<{ queue: Asked[] }>(() => ({ queue: [] }));

/** Asks the user; true when they chose the action, false for Cancel, Escape or a press beside it. */
export function ask(q: Question): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    const asked: Asked = {
      ...q,
      id: nextId++,
      answer(yes) {
        useQuestions.setState((s) => ({ queue: s.queue.filter((x) => x !== asked) }));
        resolve(yes);
      },
    };
    useQuestions.setState((s) => ({ queue: [...s.queue, asked] }));
  });
}

/** Shows the first question waiting, whichever screen the window shows. */
export function QuestionHost() {
  const q = useQuestions((s) => s.queue[0]);
  if (!q) return null;
  return (
    <ConfirmDialog key={q.id} title={q.title} action={q.yes} onCancel={() => q.answer(false)} onConfirm={() => q.answer(true)} icon={<G.Warning size={20} />}>
      <p>{q.text}</p>
    </ConfirmDialog>
  );
}
