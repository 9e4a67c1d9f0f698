export function HistoryView() {
  return <div className="p-6"><h1 className="text-2xl font-bold text-white">Transfer History</h1></div>;
}
