export function SendFilesView() {
  return <div className="p-6"><h1 className="text-2xl font-bold text-white">Send Files</h1></div>;
}
