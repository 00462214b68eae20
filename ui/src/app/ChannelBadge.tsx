import type { ReleaseChannel } from '../bridge/types';

export function ChannelBadge({ channel }: { channel: ReleaseChannel }) {
  return <span className={`channel-badge channel-${channel}`}>{channel.toUpperCase()}</span>;
}
