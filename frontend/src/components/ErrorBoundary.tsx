import { Component, type ComponentChildren } from 'preact';

interface Props {
  children: ComponentChildren;
}

interface State {
  failed: boolean;
}

// A view that throws while drawing is replaced by a short message, so the window never goes blank.
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static override getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown) {
    console.error('settings page:', error);
  }

  override render() {
    if (this.state.failed) {
      return (
        <div class="tab-error">
          <p>Something went wrong while showing this page.</p>
          <button onClick={() => this.setState({ failed: false })}>Try Again</button>
        </div>
      );
    }
    return this.props.children;
  }
}
