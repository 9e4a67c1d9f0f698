export function DevicesView() {
  return <div className="p-6"><h1 className="text-2xl font-bold text-white">Devices</h1></div>;
}
